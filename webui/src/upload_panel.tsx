import { useRef, useState } from 'preact/hooks';
import { bytes } from './format';
import { Icon } from './ui/icons';
import { Progress } from './ui/kit';
import { Cancelled, RESUMABLE_FROM, ResumableUpload, type State } from './upload';

export interface Resumable {
  name: string;
  sent: number;
  total: number;
  state: State;
}

/** Which files go up resumably and which in one request. */
export function splitBySize(files: File[]): { small: File[]; large: File[] } {
  return {
    small: files.filter((f) => f.size < RESUMABLE_FROM),
    large: files.filter((f) => f.size >= RESUMABLE_FROM),
  };
}

/** Large files one after the other, with pause, resume and cancel. */
export function useResumable() {
  const [current, setCurrent] = useState<Resumable | null>(null);
  const active = useRef<ResumableUpload | null>(null);

  /** Sends the files into folder; resolves with how many arrived, rejects on a refusal. */
  const sendAll = async (folder: string, files: File[]): Promise<number> => {
    let done = 0;
    try {
      for (const f of files) {
        const up = new ResumableUpload(f, folder, {
          onProgress: (sent, total) => setCurrent({ name: f.name, sent, total, state: up.state }),
          onState: (state) => setCurrent((c) => (c ? { ...c, state } : c)),
        });
        active.current = up;
        setCurrent({ name: f.name, sent: 0, total: f.size, state: 'uploading' });
        try {
          await up.run();
          done++;
        } catch (e) {
          if (e instanceof Cancelled) continue;
          throw e;
        }
      }
    } finally {
      active.current = null;
      setCurrent(null);
    }
    return done;
  };

  return {
    current,
    sendAll,
    pause: () => active.current?.pause(),
    resume: () => active.current?.resume(),
    cancel: () => void active.current?.cancel(),
  };
}

export function ResumableStatus({ up, onPause, onResume, onCancel }: {
  up: Resumable;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
}) {
  const paused = up.state === 'paused';
  return (
    <div class="upload-status card" aria-live="polite" data-testid="resumable-upload">
      <p>
        {paused ? 'Paused' : 'Uploading'} {up.name} · {bytes(up.sent)} of {bytes(up.total)}
      </p>
      <Progress value={up.total ? up.sent / up.total : 0} label={`Upload progress of ${up.name}`} />
      <p class="row-actions">
        {paused
          ? <button class="ghost" onClick={onResume}><Icon name="upload" /> Resume</button>
          : <button class="ghost" onClick={onPause}>Pause</button>}
        <button class="ghost danger" onClick={onCancel}>Cancel</button>
      </p>
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { errorText } from '../api';
import { mayGoInto } from '../transfer';
import { Icon } from '../ui/icons';

export interface PickerProps {
  title: string;
  okLabel: string;
  /** Where the picker opens (a folder path, share first). */
  start: string;
  /** Only folders of this share may be chosen (restoring stays in its share). */
  share?: string;
  /** Items on their way: a folder cannot go into itself. */
  items?: string[];
  onPick: (folder: string) => void;
  onCancel: () => void;
}

/** A modal folder chooser: the shares the user may write, then their folders. */
export function FolderPicker({ title, okLabel, start, share, items = [], onPick, onCancel }: PickerProps) {
  const [at, setAt] = useState(start);
  const [folders, setFolders] = useState<string[] | null>(null);
  const [error, setError] = useState('');
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let gone = false;
    setFolders(null);
    setError('');
    const load = at === ''
      ? api.getShares().then((s) => s.filter((x) => x.access === 'rw').map((x) => x.name))
      : api.listFolder(at).then((l) => (l.access === 'rw' ? l.entries.filter((e) => e.dir).map((e) => e.path) : []));
    load.then((f) => !gone && setFolders(f), (e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [at]);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>('button')?.focus();
    return () => before?.focus?.();
  }, []);

  const up = at.includes('/') ? at.slice(0, at.lastIndexOf('/')) : share ? null : '';
  const allowed = at !== '' && mayGoInto(at, items) && (!share || at === share || at.startsWith(share + '/'));
  return (
    <div class="scrim" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div class="dialog picker" role="dialog" aria-modal="true" aria-labelledby="picker-title" ref={box}
        onKeyDown={(e) => e.key === 'Escape' && onCancel()}>
        <p id="picker-title" class="dialog-title">{title}</p>
        <p class="muted small" data-testid="picker-at">{at === '' ? 'Shares' : at}</p>
        <ul class="picker-list" aria-label="Folders">
          {up !== null && (
            <li><button class="ghost" onClick={() => setAt(up)}><Icon name="chevron" size={14} /> Up</button></li>
          )}
          {error && <li class="banner bad" role="alert">{error}</li>}
          {folders === null && !error && <li class="muted">Loading…</li>}
          {folders?.length === 0 && <li class="muted">No folders here.</li>}
          {folders?.map((f) => (
            <li key={f}>
              <button class="ghost" disabled={!mayGoInto(f, items)} onClick={() => setAt(f)}>
                <Icon name="folder" /> {f.split('/').pop()}
              </button>
            </li>
          ))}
        </ul>
        <div class="dialog-actions">
          <button type="button" class="ghost" onClick={onCancel}>Cancel</button>
          <button type="button" class="primary" disabled={!allowed} onClick={() => onPick(at)}>{okLabel}</button>
        </div>
      </div>
    </div>
  );
}

import { useCallback, useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { errorText } from '../api';
import { useConsole } from '../context';
import { bytes, relativeTime } from '../format';
import { href } from '../nav';
import type { TrashItem, TrashListing } from '../types';
import { Icon, kindIcon } from '../ui/icons';
import { Card, Empty, Loading, PageHead } from '../ui/kit';
import { FolderPicker } from './folder_picker';

/** "Deleted just now", "Deleted 3 days ago". */
function deletedText(at: string): string {
  const when = relativeTime(at, Date.now());
  return 'Deleted ' + when.charAt(0).toLowerCase() + when.slice(1);
}

/** A share's trash: what was deleted, from where and when; restore it, or remove it for good. */
export function Trash({ share }: { share: string }) {
  const { session, notify, fail, confirm } = useConsole();
  const [trash, setTrash] = useState<TrashListing | null>(null);
  const [loadError, setLoadError] = useState('');
  const [placing, setPlacing] = useState<TrashItem | null>(null);

  const load = useCallback(async () => {
    try {
      setTrash(await api.getTrash(share));
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, [share]);
  useEffect(() => {
    setTrash(null);
    void load();
  }, [load]);

  const writable = trash?.access === 'rw' && !session.readOnly;
  const act = async (work: () => Promise<unknown>, done: (r: unknown) => string) => {
    try {
      notify(done(await work()));
    } catch (e) {
      fail(e);
    }
    await load();
  };
  const restore = (t: TrashItem, to?: string) =>
    act(() => api.restore(share, t.name, to), (r) => `Restored to ${(r as { path: string }).path}`);
  const forget = async (t: TrashItem) => {
    const what = t.path.split('/').pop();
    if (!(await confirm({ text: `Delete “${what}” for good? This cannot be undone.`, okLabel: 'Delete for good', danger: true }))) return;
    await act(() => api.emptyTrash(share, [t.name]), () => 'Deleted for good');
  };
  const emptyAll = async () => {
    if (!(await confirm({ text: `Empty the trash of ${share}? This cannot be undone.`, okLabel: 'Empty trash', danger: true }))) return;
    await act(() => api.emptyTrash(share), (r) => `Removed ${(r as { removed: number }).removed} items for good`);
  };

  return (
    <div class="view trash">
      <PageHead title={`Trash of ${share}`} sub={<a href={href('files', share)}>Back to {share}</a>}>
        {writable && trash && trash.entries.length > 0 && (
          <button class="danger" onClick={() => void emptyAll()}><Icon name="trash" /> Empty trash</button>
        )}
      </PageHead>
      <p class="muted small">Items stay here for 30 days, then they are removed for good.</p>
      {loadError && !trash ? <p class="banner bad" role="alert">{loadError}</p> : !trash ? <Loading /> : (
        <Card class="flush">
          {trash.entries.length === 0 && <Empty>The trash is empty.</Empty>}
          <ul class="entries">
            {trash.entries.map((t) => (
              <li key={t.name}>
                <span class="entry-name">
                  <span class={'chip ' + (t.dir ? 'tone-sand' : 'kind-' + t.kind)} aria-hidden="true">
                    <Icon name={t.dir ? 'folder' : kindIcon(t.kind)} />
                  </span>
                  <span class="ellipsis" title={t.path}>{t.path}</span>
                </span>
                <span class="entry-size muted small">{t.dir ? 'Folder' : bytes(t.size)}</span>
                <span class="entry-date muted small">{deletedText(t.deletedAt)}</span>
                {writable && (
                  <span class="entry-actions">
                    <button class="ghost small" aria-label={`Restore ${t.path}`} onClick={() => void restore(t)}>Restore</button>
                    <button class="icon-btn" aria-label={`Restore ${t.path} to a folder`} title="Restore to…"
                      onClick={() => setPlacing(t)}><Icon name="folder" /></button>
                    <button class="icon-btn danger" aria-label={`Delete ${t.path} for good`} title="Delete for good"
                      onClick={() => void forget(t)}><Icon name="x" /></button>
                  </span>
                )}
              </li>
            ))}
          </ul>
        </Card>
      )}
      {placing && (
        <FolderPicker title={`Restore “${placing.path.split('/').pop()}” to…`} okLabel="Restore here" start={share}
          share={share} onCancel={() => setPlacing(null)}
          onPick={(to) => {
            const t = placing;
            setPlacing(null);
            void restore(t, to);
          }} />
      )}
    </div>
  );
}

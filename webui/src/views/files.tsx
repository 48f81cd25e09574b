import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { errorText } from '../api';
import { useConsole } from '../context';
import { bytes, kindLabel, networkPath, relativeTime, uploadedText } from '../format';
import { href } from '../nav';
import { jobDone, jobShare, jobText, replaceQuestion, replaced } from '../transfer';
import type { Entry, FileJob, Listing, ShareInfo } from '../types';
import { Icon, kindIcon } from '../ui/icons';
import { Card, Empty, Loading, LoadState, PageHead, Progress, revealWhenStacked } from '../ui/kit';
import { FolderPicker } from './folder_picker';
import { ResumableStatus, splitBySize, useResumable } from '../upload_panel';

export const READ_ONLY_TEXT =
  'The data volume is mounted read-only right now, so files can be viewed but not changed.';

interface Transfer {
  job: FileJob;
  count: number;
}

interface UploadState {
  count: number;
  loaded: number;
  total: number;
}

const accessText = (a: string, readOnly: boolean) => (a === 'rw' && !readOnly ? 'Read & write' : 'Read only');

function ShareList({ readOnly }: { readOnly: boolean }) {
  const { fail } = useConsole();
  const [shares, setShares] = useState<ShareInfo[] | null>(null);
  useEffect(() => {
    api.getShares().then(setShares, (e) => {
      setShares([]);
      fail(e);
    });
  }, [fail]);
  if (!shares) return <Loading />;
  if (shares.length === 0) return <Empty>No shares are open to you yet. Ask the owner of the NAS for access.</Empty>;
  return (
    <div class="grid shares">
      {shares.map((s) => (
        <a key={s.name} class="share-tile" href={href('files', s.name)}>
          <span class={'chip big tone-' + (s.tone || 'sand')} aria-hidden="true"><Icon name="folder" size={22} /></span>
          <span class="title">{s.name}</span>
          <span class="muted">{s.description || '\u00a0'}</span>
          <span class="muted small">{accessText(s.access, readOnly)} · {s.items} files · {bytes(s.bytes)}</span>
        </a>
      ))}
    </div>
  );
}

function Crumbs({ path }: { path: string }) {
  const parts = path.split('/').filter(Boolean);
  return (
    <nav class="crumbs" aria-label="Folder">
      <a href={href('files')}>Files</a>
      {parts.map((p, i) => {
        const to = parts.slice(0, i + 1).join('/');
        return (
          <span key={to}>
            <Icon name="chevron" size={14} />
            {i === parts.length - 1 ? <span aria-current="page">{p}</span> : <a href={href('files', to)}>{p}</a>}
          </span>
        );
      })}
    </nav>
  );
}

function Details({ entry, onClose }: { entry: Entry; onClose: () => void }) {
  const { session, notify } = useConsole();
  const net = networkPath(entry.path, session.ip, session.hostname);
  const box = useRef<HTMLElement>(null);
  useEffect(() => revealWhenStacked(box.current), [entry.path]);
  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(net);
      notify('Network path copied');
    } catch {
      notify(net);
    }
  };
  return (
    <aside ref={box} class="details card" aria-label={`Details of ${entry.name}`}>
      <header class="card-head">
        <h2 class="ellipsis">{entry.name}</h2>
        <button class="icon-btn" aria-label="Close details" onClick={onClose}><Icon name="x" /></button>
      </header>
      <dl class="facts">
        <div><dt>Kind</dt><dd>{kindLabel(entry.dir ? 'folder' : entry.kind)}</dd></div>
        {entry.dir
          ? <div><dt>Items</dt><dd>{entry.items}</dd></div>
          : <div><dt>Size</dt><dd>{bytes(entry.size)}</dd></div>}
        <div><dt>Modified</dt><dd>{relativeTime(entry.modified, Date.now())}</dd></div>
        <div class="stacked"><dt>Network path</dt><dd class="mono break" data-testid="network-path">{net}</dd></div>
      </dl>
      <div class="row-actions">
        <button class="ghost" onClick={() => void copy()}><Icon name="copy" /> Copy network path</button>
        {entry.dir ? (
          <a class="button-link ghost" href={api.zipURL(entry.path)} download={entry.name + '.zip'}>
            <Icon name="download" /> Download as zip
          </a>
        ) : (
          <a class="button-link ghost" href={api.downloadURL(entry.path)} download={entry.name}>
            <Icon name="download" /> Download
          </a>
        )}
      </div>
    </aside>
  );
}

export function Files({ path }: { path: string }) {
  const { session, notify, fail, ask, confirm } = useConsole();
  const [listing, setListing] = useState<Listing | null>(null);
  const [loadError, setLoadError] = useState('');
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [upload, setUpload] = useState<UploadState | null>(null);
  const resumable = useResumable();
  const [dragging, setDragging] = useState(false);
  const [checked, setChecked] = useState<string[]>([]);
  const [picking, setPicking] = useState<'move' | 'copy' | null>(null);
  const [moving, setMoving] = useState<Transfer | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const readOnly = session.readOnly;

  const load = useCallback(async () => {
    if (path === '') return;
    try {
      const l = await api.listFolder(path);
      setListing(l);
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
      fail(e);
    }
  }, [path, fail]);

  useEffect(() => {
    setListing(null);
    setLoadError('');
    setFilter('');
    setSelected(null);
    setChecked([]);
    void load();
  }, [load]);

  if (path === '') {
    return (
      <div class="view files">
        <PageHead title="Files" sub="Your shares" />
        {readOnly && <p class="banner warn" role="status">{READ_ONLY_TEXT}</p>}
        <ShareList readOnly={readOnly} />
      </div>
    );
  }

  const folder = listing?.path ?? path;
  const writable = listing?.access === 'rw' && !readOnly;
  const shown = (listing?.entries ?? []).filter((e) => e.name.toLowerCase().includes(filter.trim().toLowerCase()));
  const sel = listing?.entries.find((e) => e.path === selected) ?? null;

  const act = async (work: () => Promise<unknown>, done: string) => {
    try {
      await work();
      notify(done);
    } catch (e) {
      fail(e);
    }
    await load();
  };

  const newFolder = async () => {
    const name = await ask({ title: 'New folder', label: 'New folder name', okLabel: 'Create' });
    if (name === null || name.trim() === '') return;
    await act(() => api.mkdir(folder, name), 'Folder created');
  };

  const renameItem = async (e: Entry) => {
    const name = await ask({ title: `Rename “${e.name}”`, label: 'Rename to', value: e.name, okLabel: 'Rename' });
    if (name === null || name === e.name || name.trim() === '') return;
    await act(() => api.rename(e.path, name), 'Renamed');
    if (selected === e.path) setSelected(null);
  };

  const deleteItem = async (e: Entry) => {
    const ok = await confirm({ text: `Move “${e.name}” to this share's trash?`, okLabel: 'Move to trash', danger: true });
    if (!ok) return;
    await act(() => api.trash(e.path), 'Moved to trash');
    if (selected === e.path) setSelected(null);
  };

  const toggle = (p: string) => setChecked((c) => (c.includes(p) ? c.filter((x) => x !== p) : [...c, p]));

  // A move or copy runs as a job on the agent; its progress is polled until it ends.
  const startTransfer = async (kind: 'move' | 'copy', to: string) => {
    const items = checked;
    setPicking(null);
    try {
      let job = await api.transfer(kind, items, to);
      setChecked([]);
      setMoving({ job, count: items.length });
      while (job.state === 'running') {
        await new Promise((r) => setTimeout(r, 400));
        job = await api.getJob(job.id);
        setMoving({ job, count: items.length });
      }
      if (job.state === 'done') notify(jobDone(job, items.length));
      else notify(job.error, true);
    } catch (e) {
      fail(e);
    }
    setMoving(null);
    await load();
  };

  const busy = upload !== null || resumable.current !== null;
  const send = async (files: File[]) => {
    if (files.length === 0 || busy) return;
    // Replacing is never losing (the old file goes to the trash), but it is asked.
    const taken = replaced(files, listing?.entries ?? []);
    if (taken.length > 0 && !(await confirm({ text: replaceQuestion(taken), okLabel: 'Replace' }))) return;
    // Large files go up resumably, one after the other; small ones together.
    const { small, large } = splitBySize(files);
    let sent = 0;
    try {
      if (small.length > 0) {
        const total = small.reduce((n, f) => n + f.size, 0);
        setUpload({ count: small.length, loaded: 0, total });
        await api.upload(folder, small, (p) => setUpload({ count: small.length, loaded: p.loaded, total: p.total }));
        sent += small.length;
        setUpload(null);
      }
      if (large.length > 0) sent += await resumable.sendAll(folder, large);
      if (sent > 0) notify(uploadedText(sent));
    } catch (e) {
      fail(e);
    }
    setUpload(null);
    await load();
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    if (!writable) return;
    void send(Array.from(e.dataTransfer?.files ?? []));
  };
  const onDragOver = (e: DragEvent) => {
    if (!writable || !e.dataTransfer?.types.includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    setDragging(true);
  };

  return (
    <div class="view files">
      <PageHead title={folder.split('/').pop() || 'Files'} sub={<Crumbs path={folder} />}>
        <a class="button-link ghost" href={href('trash', folder.split('/')[0])}><Icon name="trash" /> Trash</a>
        <a class="button-link ghost" href={api.zipURL(folder)} download>
          <Icon name="download" /> Download as zip
        </a>
        {writable && (
          <>
            <button class="ghost" onClick={() => void newFolder()}><Icon name="plus" /> New folder</button>
            <button class="primary" onClick={() => picker.current?.click()} disabled={busy}>
              <Icon name="upload" /> Upload files
            </button>
            <input ref={picker} type="file" multiple hidden data-testid="upload-input"
              onChange={(e) => {
                const input = e.target as HTMLInputElement;
                const files = Array.from(input.files ?? []);
                input.value = '';
                void send(files);
              }} />
          </>
        )}
      </PageHead>
      {readOnly && <p class="banner warn" role="status">{READ_ONLY_TEXT}</p>}
      {upload && (
        <div class="upload-status card" aria-live="polite">
          <p>
            Uploading {upload.count} {upload.count === 1 ? 'file' : 'files'} · {bytes(upload.loaded)} of {bytes(upload.total)}
          </p>
          <Progress value={upload.total ? upload.loaded / upload.total : 0} label="Upload progress" />
        </div>
      )}
      {resumable.current && (
        <ResumableStatus up={resumable.current} onPause={resumable.pause} onResume={resumable.resume}
          onCancel={resumable.cancel} />
      )}
      {moving && (
        <div class="upload-status card" aria-live="polite" data-testid="transfer-status">
          <p>{jobText(moving.job, moving.count)}</p>
          <Progress value={jobShare(moving.job)} label={moving.job.kind === 'move' ? 'Move progress' : 'Copy progress'} />
        </div>
      )}
      {checked.length > 0 && (
        <div class="selection-bar card" role="toolbar" aria-label="Selected items">
          <span>{checked.length} selected</span>
          {writable && <button class="ghost" disabled={moving !== null} onClick={() => setPicking('move')}>Move…</button>}
          <button class="ghost" disabled={moving !== null} onClick={() => setPicking('copy')}><Icon name="copy" /> Copy…</button>
          <button class="ghost" onClick={() => setChecked([])}>Clear</button>
        </div>
      )}
      {picking && (
        <FolderPicker title={picking === 'move' ? `Move ${checked.length} to…` : `Copy ${checked.length} to…`}
          okLabel={picking === 'move' ? 'Move here' : 'Copy here'} start={folder} items={picking === 'move' ? checked : []}
          onCancel={() => setPicking(null)} onPick={(to) => void startTransfer(picking, to)} />
      )}
      {!listing ? <LoadState failed={loadError !== ''} text="This folder could not be opened." onRetry={() => void load()} /> : (
        <div class={'files-layout' + (sel ? ' with-details' : '')}>
          <div class={'drop' + (dragging ? ' dragging' : '')} onDragOver={onDragOver}
            onDragLeave={() => setDragging(false)} onDrop={onDrop}>
            <div class="filter-row">
              <input type="search" class="filter" placeholder="Filter names" aria-label="Filter names" value={filter}
                onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
              <span class="muted small">{shown.length} of {listing.entries.length}</span>
            </div>
            <Card class="flush">
              {shown.length === 0 && (
                <Empty>{listing.entries.length === 0 ? 'This folder is empty.' : 'No names match the filter.'}</Empty>
              )}
              <ul class="entries checkable">
                {shown.map((e) => (
                  <li key={e.path} class={selected === e.path ? 'selected' : ''}>
                    <input type="checkbox" class="entry-check" aria-label={`Select ${e.name}`}
                      checked={checked.includes(e.path)} onChange={() => toggle(e.path)} />
                    {e.dir ? (
                      <a class="entry-name" href={href('files', e.path)}>
                        <span class="chip tone-sand" aria-hidden="true"><Icon name="folder" /></span>
                        <span class="ellipsis">{e.name}</span>
                      </a>
                    ) : (
                      <button class="entry-name" aria-expanded={selected === e.path}
                        onClick={() => setSelected(selected === e.path ? null : e.path)}>
                        <span class={'chip kind-' + e.kind} aria-hidden="true"><Icon name={kindIcon(e.kind)} /></span>
                        <span class="ellipsis">{e.name}</span>
                      </button>
                    )}
                    <span class="entry-size muted small">{e.dir ? `${e.items} items` : bytes(e.size)}</span>
                    <span class="entry-date muted small">{relativeTime(e.modified, Date.now())}</span>
                    <span class="entry-actions">
                      {e.dir && (
                        <button class="icon-btn" aria-label={`Details of ${e.name}`} title="Details"
                          onClick={() => setSelected(selected === e.path ? null : e.path)}>
                          <Icon name="info" />
                        </button>
                      )}
                      {!e.dir && (
                        <a class="icon-btn" href={api.downloadURL(e.path)} download={e.name}
                          aria-label={`Download ${e.name}`} title="Download">
                          <Icon name="download" />
                        </a>
                      )}
                      {writable && (
                        <>
                          <button class="icon-btn" aria-label={`Rename ${e.name}`} title="Rename"
                            onClick={() => void renameItem(e)}><Icon name="pencil" /></button>
                          <button class="icon-btn danger" aria-label={`Delete ${e.name}`} title="Delete"
                            onClick={() => void deleteItem(e)}><Icon name="trash" /></button>
                        </>
                      )}
                    </span>
                  </li>
                ))}
              </ul>
            </Card>
            {writable && (
              <p class="drop-hint">
                <span class="drop-only">Drag files here or use Upload files.</span>
                <span class="touch-only">Use Upload files to add files here.</span>
              </p>
            )}
          </div>
          {sel && <Details entry={sel} onClose={() => setSelected(null)} />}
        </div>
      )}
    </div>
  );
}

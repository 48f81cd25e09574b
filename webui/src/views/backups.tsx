import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { type CopyCard, threeCopies } from '../copies';
import { bytes, kindText, rangeText, relativeTime, runJobName, runStart, scheduleText, wholeNumber } from '../format';
import { jobBody, type JobForm, jobState, newJobForm, runState } from '../jobs';
import { usePoll } from '../poll';
import type { BackupJob, BackupKind, BackupsReply, Schedule, ShareInfo } from '../types';
import { Icon } from '../ui/icons';
import { errorText } from '../api';
import { Badge, Card, Empty, Field, LoadState, PageHead, StaleMark } from '../ui/kit';

const KINDS: BackupKind[] = ['usb', 'remote', 'cloud'];
const SCHEDULES: Schedule[] = ['hourly', 'daily', 'weekly', 'manual'];
const HOURS = Array.from({ length: 24 }, (_, h) => h);

function CopyPanel({ cards }: { cards: CopyCard[] }) {
  return (
    <section class="copies" aria-label="Three copies of your data">
      {cards.map((c, i) => (
        <div key={c.where} class={'copy card ' + c.health}>
          <div class="copy-top">
            <span class="copy-num" aria-hidden="true">{i + 1}</span>
            <span class="muted small">{c.where}</span>
            {c.label && <Badge tone={c.health === 'good' ? 'ok' : c.health === 'bad' ? 'bad' : 'idle'}>{c.label}</Badge>}
          </div>
          <p class="title">{c.title}</p>
          <p class="muted small break">{c.detail}</p>
        </div>
      ))}
    </section>
  );
}

function NewJob({ data, shares, onCreated, onCancel }: {
  data: BackupsReply; shares: ShareInfo[]; onCreated: (r: BackupsReply) => void; onCancel: () => void;
}) {
  const { notify, fail } = useConsole();
  const [f, setF] = useState<JobForm>(() => newJobForm(data.usbDrives));
  const [busy, setBusy] = useState(false);
  const [keepText, setKeepText] = useState(String(f.keep));
  const [formError, setFormError] = useState('');
  const set = <K extends keyof JobForm>(k: K, v: JobForm[K]) => setF({ ...f, [k]: v });
  const drives = data.usbDrives ?? [];

  const submit = async (e: Event) => {
    e.preventDefault();
    const keep = f.kind === 'usb' ? wholeNumber(keepText, 1) : f.keep;
    if (keep === null) {
      setFormError(rangeText('Versions to keep', 1));
      return;
    }
    setFormError('');
    setBusy(true);
    try {
      onCreated(await api.createBackup(jobBody({ ...f, keep })));
      notify('Backup job created');
    } catch (err) {
      fail(err);
    }
    setBusy(false);
  };

  return (
    <Card title="New backup job">
      <form class="stack job-form" onSubmit={submit}>
        <Field label="Name">
          <input value={f.name} required maxLength={60} placeholder="Photos to USB"
            onInput={(e) => set('name', (e.target as HTMLInputElement).value)} />
        </Field>
        <fieldset class="choices row">
          <legend class="field-label">Copy to</legend>
          {KINDS.map((k) => (
            <label key={k} class={'choice' + (f.kind === k ? ' on' : '')}>
              <input type="radio" name="kind" checked={f.kind === k} onChange={() => set('kind', k)} />
              <span class="title">{kindText(k)}</span>
            </label>
          ))}
        </fieldset>
        <fieldset class="share-picks">
          <legend class="field-label">Shares</legend>
          {shares.map((s) => (
            <label key={s.name} class="check">
              <input type="checkbox" checked={f.shares.includes(s.name)}
                onChange={(e) => set('shares', (e.target as HTMLInputElement).checked
                  ? [...f.shares, s.name] : f.shares.filter((x) => x !== s.name))} />
              <span>{s.name}</span>
            </label>
          ))}
        </fieldset>
        {f.kind === 'usb' ? (
          <div class="grid two tight">
            <Field label="USB drive" hint={drives.length === 0 ? 'Plug in a USB drive first.' : undefined}>
              <select value={f.drive} onChange={(e) => set('drive', (e.target as HTMLSelectElement).value)}>
                {drives.map((d) => <option key={d} value={d}>{d}</option>)}
              </select>
            </Field>
            <Field label="Folder on the drive">
              <input value={f.folder} onInput={(e) => set('folder', (e.target as HTMLInputElement).value)} />
            </Field>
          </div>
        ) : (
          <Field label={f.kind === 'cloud' ? 'rclone remote and path' : 'Computer and folder'}>
            <input value={f.target} required class="mono" spellcheck={false}
              placeholder={f.kind === 'cloud' ? 'remote:bucket/path' : 'user@host:/path'}
              onInput={(e) => set('target', (e.target as HTMLInputElement).value)} />
          </Field>
        )}
        <div class="grid three tight">
          <Field label="Schedule">
            <select value={f.schedule} onChange={(e) => set('schedule', (e.target as HTMLSelectElement).value as Schedule)}>
              {SCHEDULES.map((s) => <option key={s} value={s}>{scheduleText(s, f.hour)}</option>)}
            </select>
          </Field>
          {(f.schedule === 'daily' || f.schedule === 'weekly') && (
            <Field label="Hour">
              <select value={String(f.hour)} onChange={(e) => set('hour', Number((e.target as HTMLSelectElement).value))}>
                {HOURS.map((h) => <option key={h} value={String(h)}>{String(h).padStart(2, '0')}:00</option>)}
              </select>
            </Field>
          )}
          {f.kind === 'usb' && (
            <Field label="Versions to keep">
              <input type="number" min={1} step={1} value={keepText} aria-invalid={formError !== ''}
                aria-describedby={formError ? 'job-form-error' : undefined}
                onInput={(e) => setKeepText((e.target as HTMLInputElement).value)} />
            </Field>
          )}
        </div>
        {formError && <p class="form-error" id="job-form-error" role="alert">{formError}</p>}
        <div class="form-actions">
          <button class="primary" type="submit" disabled={busy}>Create job</button>
          <button class="ghost" type="button" onClick={onCancel}>Cancel</button>
        </div>
      </form>
    </Card>
  );
}

export function Backups() {
  const { notify, fail, confirm } = useConsole();
  const [data, setData] = useState<BackupsReply | null>(null);
  const [shares, setShares] = useState<ShareInfo[]>([]);
  const [adding, setAdding] = useState(false);
  const [now, setNow] = useState(Date.now());
  const [loadError, setLoadError] = useState('');
  const [pollKey, setPollKey] = useState(0);

  // A failed poll ends in the error notice; before anything was read the
  // page offers a retry, afterwards the values are marked as old.
  usePoll(async () => {
    try {
      setData(await api.getBackups());
      setNow(Date.now());
      setLoadError('');
    } catch (e) {
      setLoadError(errorText(e));
      fail(e);
    }
  }, 3000, true, pollKey);

  useEffect(() => {
    api.getShares().then(setShares, fail);
  }, [fail]);

  const act = async (work: () => Promise<BackupsReply>, done: string) => {
    try {
      setData(await work());
      setNow(Date.now());
      notify(done);
    } catch (e) {
      fail(e);
    }
  };

  const remove = async (j: BackupJob) => {
    const ok = await confirm({
      text: `Delete "${j.name}"? Copies already made stay where they are.`, okLabel: 'Delete job', danger: true,
    });
    if (ok) await act(() => api.deleteBackup(j.id), 'Job deleted');
  };

  const jobs = data?.jobs ?? [];
  const recent = (data?.recent ?? []).slice(0, 6);

  return (
    <div class="view backups">
      <PageHead title="Sync & backups" sub="Three copies, two kinds of storage, one away from home">
        {!adding && data && (
          <button class="primary" onClick={() => setAdding(true)}><Icon name="plus" /> Add job</button>
        )}
      </PageHead>
      <CopyPanel cards={threeCopies(data?.raid, data?.jobs, now, data ? 'ready' : loadError ? 'failed' : 'loading')} />
      {!data ? <LoadState failed={loadError !== ''} text="The backup jobs could not be read."
        onRetry={() => setPollKey((k) => k + 1)} /> : (
        <>
          <StaleMark error={loadError} since={now} />
          {adding && (
            <NewJob data={data} shares={shares} onCancel={() => setAdding(false)}
              onCreated={(r) => { setData(r); setAdding(false); }} />
          )}
          <h2 class="section-title">Jobs</h2>
          {jobs.length === 0 ? <Empty>No backup jobs yet. Add one to start your 3-2-1 plan.</Empty> : (
            <div class="stack">
              {jobs.map((j) => {
                const st = jobState(j);
                return (
                  <article key={j.id} class="card job" data-job={j.id}>
                    <div class="job-main">
                      <div class="grow">
                        <p class="title">{j.name}</p>
                        <p class="muted small">
                          {kindText(j.kind)} · {(j.shares ?? []).join(', ')} → <span class="mono break">{j.target}</span>
                        </p>
                        <p class="muted small">
                          {scheduleText(j.schedule, j.hour)} · last run {j.last ? relativeTime(j.last.started, now) : 'never'}
                          {j.last?.status === 'failed' && j.last.message && <> · <span class="bad-text">{j.last.message}</span></>}
                        </p>
                      </div>
                      <Badge tone={st.tone}>{st.text}</Badge>
                    </div>
                    <div class="row-actions">
                      <button class="ghost" disabled={j.running}
                        onClick={() => void act(() => api.runBackup(j.id), `${j.name} started`)}>
                        <Icon name="play" /> Run now
                      </button>
                      {j.enabled
                        ? <button class="ghost" onClick={() => void act(() => api.setBackupEnabled(j.id, false), 'Job paused')}>
                          <Icon name="pause" /> Pause
                        </button>
                        : <button class="ghost" onClick={() => void act(() => api.setBackupEnabled(j.id, true), 'Job resumed')}>
                          <Icon name="play" /> Resume
                        </button>}
                      <button class="ghost danger" disabled={j.running} onClick={() => void remove(j)}>
                        <Icon name="trash" /> Delete
                      </button>
                    </div>
                  </article>
                );
              })}
            </div>
          )}
          <h2 class="section-title">Recent runs</h2>
          {recent.length === 0 ? <Empty>No runs yet.</Empty> : (
            <Card class="flush">
              <ul class="list runs">
                {recent.map((r) => {
                  const st = runState(r);
                  return (
                    <li key={r.id}>
                      <span class="grow">
                        <span class="title">{runJobName(r, jobs)}</span>
                        <span class="muted small">
                          {runStart(r.started, now)}
                          {r.status !== 'running' && ` · ${bytes(r.bytes)} · ${r.files} files`}
                          {r.message && ` · ${r.message}`}
                        </span>
                      </span>
                      <Badge tone={st.tone}>{st.text}</Badge>
                    </li>
                  );
                })}
              </ul>
            </Card>
          )}
        </>
      )}
    </div>
  );
}

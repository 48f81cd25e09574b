// The three-copy panel of Sync and backups: the data on this NAS, a local
// copy on a USB drive and an offsite copy, each judged good or bad.
import { isZeroTime, relativeTime } from './format';
import type { BackupJob, BackupKind, RAIDArray } from './types';

export type CopyHealth = 'good' | 'bad' | 'unknown';

export interface CopyCard {
  where: string;
  title: string;
  detail: string;
  health: CopyHealth;
  /** Protected, Degraded, Synced, Verified, Out of date, Missing; empty while unknown. */
  label: string;
}

const DAY = 86400_000;

/** Whether the backup jobs (and the arrays that come with them) have been read. */
export type Known = 'loading' | 'failed' | 'ready';

const unknownCard = (where: string, title: string, known: Known): CopyCard => (known === 'failed'
  ? { where, title, detail: 'Could not be read just now', health: 'unknown', label: 'Unknown' }
  : { where, title, detail: 'Reading…', health: 'unknown', label: '' });

function nasCard(raid: RAIDArray[] | null | undefined, known: Known): CopyCard {
  const arrays = raid ?? [];
  if (arrays.length === 0) return unknownCard('This NAS', 'Data pool', known === 'failed' ? 'failed' : 'loading');
  const a = arrays.reduce((best, x) => (x.name > best.name ? x : best));
  const level = a.level === 'raid1' ? 'RAID 1' : a.level;
  return {
    where: 'This NAS',
    title: 'Mirrored drives',
    detail: `${level} · ${a.members}`,
    health: a.clean ? 'good' : 'bad',
    label: a.clean ? 'Protected' : 'Degraded',
  };
}

/** The first enabled job of the kinds that has a good run, else the first enabled one. */
export function pickJob(jobs: BackupJob[], kinds: BackupKind[]): BackupJob | undefined {
  const enabled = jobs.filter((j) => j.enabled && kinds.includes(j.kind));
  return enabled.find((j) => j.lastOk) ?? enabled[0];
}

function lastGoodAt(job: BackupJob): string | undefined {
  const r = job.lastOk;
  if (!r) return undefined;
  return r.finished && !isZeroTime(r.finished) ? r.finished : undefined;
}

function copyCard(jobs: BackupJob[], kinds: BackupKind[], now: number, where: string,
                  noneTitle: string, noneDetail: string, goodLabel: string): CopyCard {
  const job = pickJob(jobs, kinds);
  if (!job) {
    return { where, title: noneTitle, detail: noneDetail, health: 'bad', label: 'Missing' };
  }
  const at = lastGoodAt(job);
  const detail = `${job.target} · ${at ? 'last ' + relativeTime(at, now) : 'never run'}`;
  const limit = (job.schedule === 'weekly' ? 8 : 2) * DAY;
  const fresh = at !== undefined && now - Date.parse(at) < limit;
  return {
    where,
    title: job.name,
    detail,
    health: fresh ? 'good' : 'bad',
    label: fresh ? goodLabel : 'Out of date',
  };
}

/** The three cards; a copy is judged only once the jobs are known, never called missing before. */
export function threeCopies(raid: RAIDArray[] | null | undefined, jobs: BackupJob[] | null | undefined,
                            now: number, known: Known = 'ready'): [CopyCard, CopyCard, CopyCard] {
  if (known !== 'ready') {
    return [nasCard(raid, known), unknownCard('Local copy', 'USB copy', known),
      unknownCard('Offsite copy', 'Offsite copy', known)];
  }
  const list = jobs ?? [];
  return [
    nasCard(raid, known),
    copyCard(list, ['usb'], now, 'Local copy', 'No USB copy yet', 'Plug in a USB drive and add a job', 'Synced'),
    copyCard(list, ['cloud', 'remote'], now, 'Offsite copy', 'No offsite copy yet', 'Add a cloud or remote job',
      'Verified'),
  ];
}

// The new-job form of Sync and backups: its starting values and what it sends.
import type { BackupJob, BackupKind, BackupRun, NewBackupJob, Schedule } from './types';

export interface JobForm {
  name: string;
  kind: BackupKind;
  shares: string[];
  drive: string;
  folder: string;
  target: string;
  schedule: Schedule;
  hour: number;
  keep: number;
}

export function newJobForm(usbDrives: string[] | null | undefined): JobForm {
  return {
    name: '', kind: 'usb', shares: [], drive: usbDrives?.[0] ?? '', folder: 'pelrin', target: '', schedule: 'daily',
    hour: 2, keep: 14,
  };
}

/** A USB job goes to the drive and the folder under it; the others to the typed target. */
export function jobTarget(f: Pick<JobForm, 'kind' | 'drive' | 'folder' | 'target'>): string {
  if (f.kind === 'usb') return `${f.drive}/${f.folder.replace(/^\/+/, '')}`;
  return f.target.trim();
}

export function jobBody(f: JobForm): NewBackupJob {
  return {
    name: f.name, kind: f.kind, shares: f.shares, target: jobTarget(f), schedule: f.schedule, hour: f.hour,
    keep: f.keep,
  };
}

export type JobState = { tone: 'ok' | 'bad' | 'idle' | 'info'; text: string };

export function jobState(j: BackupJob): JobState {
  if (j.running) return { tone: 'info', text: 'Running' };
  if (!j.enabled) return { tone: 'idle', text: 'Paused' };
  if (!j.last) return { tone: 'idle', text: 'Not run yet' };
  if (j.last.status === 'failed') return { tone: 'bad', text: 'Last run failed' };
  return { tone: 'ok', text: 'OK' };
}

export function runState(r: BackupRun): JobState {
  switch (r.status) {
    case 'running': return { tone: 'info', text: 'Running' };
    case 'ok': return { tone: 'ok', text: 'OK' };
    default: return { tone: 'bad', text: 'Failed' };
  }
}

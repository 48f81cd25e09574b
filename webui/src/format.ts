// How numbers, times and names read in the console. Pure functions: the
// current time is a parameter wherever it matters, so they test as tables.
import type { BackupJob, BackupKind, BackupRun, DiskHealth, FileKind } from './types';

const UNITS = ['KB', 'MB', 'GB', 'TB', 'PB'];
export const MISSING = '–';

/** Decimal units: 999 B, 1.5 KB, 512 MB, 12 GB. */
export function bytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return MISSING;
  if (n < 1000) return `${Math.round(n)} B`;
  let v = n / 1000;
  let i = 0;
  while (v >= 1000 && i < UNITS.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${UNITS[i]}`;
}

export function rate(n: number | null | undefined): string {
  const b = bytes(n);
  return b === MISSING ? b : `${b}/s`;
}

/** 3d 4h, 4h 12m, 12m. */
export function uptime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

/** Whether a time from the agent is its zero time (year 0001) or absent. */
export function isZeroTime(t: string | null | undefined): boolean {
  return !t || t.startsWith('0001-') || Number.isNaN(Date.parse(t));
}

/** Never, Just now, 5 min ago, 3 h ago, 16 Dec 2026. */
export function relativeTime(t: string | null | undefined, now: number): string {
  if (isZeroTime(t)) return 'Never';
  const at = Date.parse(t as string);
  const diff = (now - at) / 1000;
  if (diff < 60) return 'Just now';
  if (diff < 3600) return `${Math.floor(diff / 60)} min ago`;
  if (diff < 86400) return `${Math.floor(diff / 3600)} h ago`;
  return new Date(at).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
}

/** Up to two upper-case first letters of the full name's words (or the user name). */
export function initials(fullName: string, username: string): string {
  const words = (fullName.trim() || username.trim()).split(/\s+/).filter(Boolean);
  return words.slice(0, 2).map((w) => Array.from(w)[0] ?? '').join('').toUpperCase();
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function scheduleText(schedule: string, hour: number): string {
  switch (schedule) {
    case 'hourly': return 'Every hour';
    case 'daily': return `Daily at ${pad2(hour)}:00`;
    case 'weekly': return `Sundays at ${pad2(hour)}:00`;
    default: return 'Manual only';
  }
}

export function kindText(kind: BackupKind | string): string {
  switch (kind) {
    case 'usb': return 'USB drive';
    case 'cloud': return 'Cloud storage';
    case 'remote': return 'Another computer';
    default: return kind;
  }
}

export function runJobName(run: BackupRun, jobs: BackupJob[]): string {
  return jobs.find((j) => j.id === run.jobId)?.name ?? 'Deleted job';
}

/** Today · 02:00, or Tue 15 Dec · 02:00, in the browser's zone. */
export function runStart(t: string, now: number): string {
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return MISSING;
  const n = new Date(now);
  const sameDay = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth()
    && d.getDate() === n.getDate();
  const day = sameDay ? 'Today'
    : d.toLocaleDateString('en-GB', { weekday: 'short', day: 'numeric', month: 'short' }).replace(',', '');
  return `${day} · ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const KIND_LABELS: Record<string, string> = {
  folder: 'Folder',
  pdf: 'PDF document',
  doc: 'Document',
  sheet: 'Spreadsheet',
  slides: 'Presentation',
  image: 'Image',
  video: 'Video',
  audio: 'Audio',
  archive: 'Archive',
  code: 'Code',
};

export function kindLabel(kind: FileKind): string {
  return KIND_LABELS[kind] ?? 'File';
}

/** The path Windows Explorer opens: \\192.168.1.50\Family\Trips. */
export function networkPath(path: string, ip: string, hostname: string): string {
  return `\\\\${ip || hostname}\\${path.replace(/^\/+/, '').replaceAll('/', '\\')}`;
}

export function uploadedText(count: number): string {
  return `Uploaded ${count} file${count > 1 ? 's' : ''}`;
}

export function percent(part: number, whole: number): number {
  if (!whole || whole <= 0) return 0;
  return Math.min(100, Math.max(0, (part / whole) * 100));
}

/** A disk is healthy without an error and with either no SMART data or a clean, passed test. */
export function diskStatus(d: DiskHealth): { healthy: boolean; label: 'OK' | 'No SMART data' | 'Check' } {
  const healthy = !d.error && (d.smartUnavailable === true || (d.passed && d.reallocated === 0 && d.pending === 0));
  if (!healthy) return { healthy, label: 'Check' };
  return { healthy, label: d.smartUnavailable ? 'No SMART data' : 'OK' };
}

/** The line under a user in the member list. */
export function memberSummary(u: { role: string; access: Record<string, unknown> | null; quotaGB: number }): string {
  if (u.role === 'admin') return 'Owner · users, shares and installs';
  const n = Object.keys(u.access ?? {}).length;
  const shares = `${n} share${n === 1 ? '' : 's'}`;
  return `${shares} · ${u.quotaGB > 0 ? `${u.quotaGB} GB quota` : 'no quota'}`;
}

/** The largest count the agent stores (a 32-bit signed integer). */
export const MAX_COUNT = 2147483647;

/** A typed whole number within [min, max], or null for anything else (fractions, huge or empty values). */
export function wholeNumber(text: string, min: number, max = MAX_COUNT): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= min && n <= max ? n : null;
}

export const rangeText = (what: string, min: number, max = MAX_COUNT) =>
  `${what} must be a whole number from ${min} to ${max.toLocaleString('en-GB')}.`;

// Texts and checks of moving, copying and replacing files, kept apart from
// the views so they can be tested on their own.
import { bytes } from './format';
import type { Entry, FileJob } from './types';

/** "Moving 3 items · 1.2 MB of 4 MB" while a job runs. */
export function jobText(j: FileJob, count: number): string {
  const verb = j.kind === 'move' ? 'Moving' : 'Copying';
  const what = count === 1 ? '1 item' : `${count} items`;
  return `${verb} ${what} · ${bytes(j.bytes)} of ${bytes(j.totalBytes)}`;
}

/** The share of a job's bytes that is done (0 to 1); a job of empty files is done when it says so. */
export function jobShare(j: FileJob): number {
  if (j.state !== 'running') return 1;
  return j.totalBytes > 0 ? Math.min(1, j.bytes / j.totalBytes) : 0;
}

/** The notice of a finished job. */
export function jobDone(j: FileJob, count: number): string {
  const what = count === 1 ? '1 item' : `${count} items`;
  return j.kind === 'move' ? `Moved ${what}` : `Copied ${what}`;
}

/** The names among files that an upload into the folder would replace (files of that name, not folders). */
export function replaced(files: { name: string }[], entries: Entry[]): string[] {
  const taken = new Set(entries.filter((e) => !e.dir).map((e) => e.name));
  return files.map((f) => f.name).filter((n) => taken.has(n));
}

/** The question asked before an upload replaces files. */
export function replaceQuestion(names: string[]): string {
  if (names.length === 1) return `Replace “${names[0]}”? The current file moves to this share's trash.`;
  return `Replace ${names.length} files? The current versions move to this share's trash.`;
}

/** Whether a folder is a place an item may go: not the item itself nor inside it. */
export function mayGoInto(folder: string, items: string[]): boolean {
  return !items.some((p) => folder === p || folder.startsWith(p + '/'));
}

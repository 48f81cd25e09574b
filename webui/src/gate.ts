// Where the installer stands, as the stepper and the gate box show it.
import type { InstallerState } from './types';

export const STAGES = ['Pre-flight', 'Practice run', 'Install', 'Final check'] as const;
export type Mark = 'done' | 'current' | 'next';

export function gateOpen(s: InstallerState): boolean {
  const r = s.report;
  return r.blockersOpen === 0 && (r.warningsOpen === 0 || s.ackWarnings);
}

export function stepperMarks(s: InstallerState): Mark[] {
  let current: number;
  switch (s.stage) {
    case 'done': return ['done', 'done', 'done', 'done'];
    case 'verify': current = 3; break;
    case 'install':
    case 'practice': current = 2; break;
    default: current = gateOpen(s) || s.job?.kind === 'practice' ? 1 : 0;
  }
  return STAGES.map((_, i) => (i < current ? 'done' : i === current ? 'current' : 'next'));
}

export function gateTitle(s: InstallerState): 'Installed' | 'Install locked' | 'Ready for practice run' {
  if (s.stage === 'done') return 'Installed';
  return gateOpen(s) ? 'Ready for practice run' : 'Install locked';
}

export function blockerCount(s: InstallerState): { clear: number; all: number } {
  const blockers = (s.report.results ?? []).filter((r) => r.kind === 'blocker');
  return { clear: blockers.filter((r) => r.status === 'pass').length, all: blockers.length };
}

/** The backup button's label: a second try after a backup that did not verify. */
export function backupLabel(s: InstallerState): 'Back up boot flash' | 'Try backup again' {
  const failed = (s.backup && !s.backup.ok) || (s.job?.kind === 'backup' && !s.job.running && !!s.job.error);
  return failed ? 'Try backup again' : 'Back up boot flash';
}

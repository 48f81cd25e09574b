import { describe, expect, it } from 'vitest';
import { backupLabel, blockerCount, gateTitle, stepperMarks } from './gate';
import type { CheckResult, InstallerState } from './types';

function state(p: Partial<InstallerState> & { blockers?: number; warnings?: number }): InstallerState {
  const results: CheckResult[] = [
    { id: 'model', title: 'Model', kind: 'blocker', status: 'pass', summary: '', source: '', evidence: '' },
    { id: 'flash-backup', title: 'Boot flash backup', kind: 'blocker', status: p.blockers ? 'pending' : 'pass',
      summary: '', source: '', evidence: '' },
    { id: 'ups', title: 'Power protection', kind: 'warning', status: p.warnings ? 'warn' : 'pass', summary: '',
      source: '', evidence: '' },
  ];
  return {
    stage: 'preflight', ackWarnings: false, practiceOk: false, practiceAt: '0001-01-01T00:00:00Z', confirmPhrase: '',
    sim: true, recovery: { stockFallback: '', usb: '', serial: '' },
    report: { at: '', results, blockersOpen: p.blockers ?? 0, warningsOpen: p.warnings ?? 0, minFreeBytes: 0,
      hardwareReady: true },
    ...p,
  };
}

describe('installer stepper and gate', () => {
  it.each([
    ['blocker open', state({ blockers: 1 }), ['current', 'next', 'next', 'next'], 'Install locked'],
    ['warning not acknowledged', state({ warnings: 1 }), ['current', 'next', 'next', 'next'], 'Install locked'],
    ['warning acknowledged', state({ warnings: 1, ackWarnings: true }), ['done', 'current', 'next', 'next'],
      'Ready for practice run'],
    ['all clear', state({}), ['done', 'current', 'next', 'next'], 'Ready for practice run'],
    ['practice passed', state({ stage: 'practice', practiceOk: true }), ['done', 'done', 'current', 'next'],
      'Ready for practice run'],
    ['installing', state({ stage: 'install' }), ['done', 'done', 'current', 'next'], 'Ready for practice run'],
    ['final check failed', state({ stage: 'verify' }), ['done', 'done', 'done', 'current'], 'Ready for practice run'],
    ['installed', state({ stage: 'done' }), ['done', 'done', 'done', 'done'], 'Installed'],
  ])('%s', (_, s, marks, title) => {
    expect(stepperMarks(s)).toEqual(marks);
    expect(gateTitle(s)).toBe(title);
  });

  it('counts clear blockers out of all blockers', () => {
    expect(blockerCount(state({ blockers: 1 }))).toEqual({ clear: 1, all: 2 });
    expect(blockerCount(state({}))).toEqual({ clear: 2, all: 2 });
  });

  it.each([
    ['no backup yet', {}, 'Back up boot flash'],
    ['a good backup', { backup: { at: '', dir: '', parts: [], ok: true } }, 'Back up boot flash'],
    ['a backup that did not verify', { backup: { at: '', dir: '', parts: [], ok: false } }, 'Try backup again'],
    ['a backup job that stopped', { job: { kind: 'backup', running: false, progress: 1, message: 'Stopped', started: '',
      error: 'backup did not verify' } }, 'Try backup again'],
  ] as const)('backup button after %s', (_, p, label) => {
    expect(backupLabel(state(p as Partial<InstallerState>))).toBe(label);
  });
});

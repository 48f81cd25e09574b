import { describe, expect, it } from 'vitest';
import { threeCopies } from './copies';
import type { BackupJob, RAIDArray } from './types';

const now = Date.parse('2026-12-21T12:00:00Z');
const hoursAgo = (h: number) => new Date(now - h * 3600_000).toISOString();

function job(p: Partial<BackupJob> & { id: string }): BackupJob {
  return {
    name: p.id, kind: 'usb', shares: ['Photos'], target: '/media/T7/pelrin', schedule: 'daily', hour: 2, keep: 14,
    enabled: true, created: hoursAgo(1000), running: false, ...p,
  };
}
const okRun = (jobId: string, finishedHoursAgo: number) => ({
  id: 'r' + jobId, jobId, started: hoursAgo(finishedHoursAgo + 1), finished: hoursAgo(finishedHoursAgo),
  status: 'ok' as const, bytes: 1, files: 1,
});

describe('three-copy panel: this NAS', () => {
  const md = (name: string, clean: boolean, level = 'raid1'): RAIDArray =>
    ({ name, level, members: `sda${name.slice(2)}[0] sdb${name.slice(2)}[1]`, state: clean ? '[UU]' : '[U_]', clean });
  it.each([
    ['no array known', null, 'Data pool', 'Reading…', 'unknown', ''],
    ['no array at all', [], 'Data pool', 'Reading…', 'unknown', ''],
    ['clean mirror', [md('md0', false), md('md1', true)], 'Mirrored drives', 'RAID 1 · sda1[0] sdb1[1]', 'good',
      'Protected'],
    ['greatest name wins', [md('md1', true), md('md0', true), md('md10', false)], 'Mirrored drives',
      'RAID 1 · sda10[0] sdb10[1]', 'bad', 'Degraded'],
    ['other level shown as is', [md('md2', true, 'raid5')], 'Mirrored drives', 'raid5 · sda2[0] sdb2[1]', 'good',
      'Protected'],
  ])('%s', (_, raid, title, detail, health, label) => {
    const [nas] = threeCopies(raid as RAIDArray[] | null, [], now);
    expect(nas).toEqual({ where: 'This NAS', title, detail, health, label });
  });
});

describe('three-copy panel: jobs not known yet', () => {
  it.each([
    ['loading', 'Reading…', ''],
    ['failed', 'Could not be read just now', 'Unknown'],
  ] as const)('%s', (known, detail, label) => {
    const [nas, local, offsite] = threeCopies(null, null, now, known);
    for (const c of [nas, local, offsite]) expect(c).toMatchObject({ detail, label, health: 'unknown' });
  });
});

describe('three-copy panel: local and offsite copies', () => {
  it.each([
    ['no job', [], 'No USB copy yet', 'Plug in a USB drive and add a job', 'bad', 'Missing'],
    ['disabled job only', [job({ id: 'a', enabled: false, lastOk: okRun('a', 1) })], 'No USB copy yet',
      'Plug in a USB drive and add a job', 'bad', 'Missing'],
    ['never run', [job({ id: 'a' })], 'a', '/media/T7/pelrin · never run', 'bad', 'Out of date'],
    ['fresh daily', [job({ id: 'a', lastOk: okRun('a', 3) })], 'a', '/media/T7/pelrin · last 3 h ago', 'good',
      'Synced'],
    ['daily just under 2 days', [job({ id: 'a', lastOk: okRun('a', 47.9) })], 'a', null, 'good',
      'Synced'],
    ['daily over 2 days', [job({ id: 'a', lastOk: okRun('a', 49) })], 'a', null, 'bad', 'Out of date'],
    ['weekly within 8 days', [job({ id: 'a', schedule: 'weekly', lastOk: okRun('a', 7 * 24) })], 'a', null, 'good',
      'Synced'],
    ['weekly over 8 days', [job({ id: 'a', schedule: 'weekly', lastOk: okRun('a', 8 * 24 + 1) })], 'a', null, 'bad',
      'Out of date'],
    ['first job with a good run wins', [job({ id: 'a' }), job({ id: 'b', lastOk: okRun('b', 1) })], 'b', null,
      'good', 'Synced'],
    ['else the first enabled job', [job({ id: 'x', enabled: false }), job({ id: 'a' }), job({ id: 'b' })], 'a', null,
      'bad', 'Out of date'],
    ['offsite jobs do not count', [job({ id: 'c', kind: 'cloud', lastOk: okRun('c', 1) })], 'No USB copy yet', null,
      'bad', 'Missing'],
  ])('local: %s', (_, jobs, title, detail, health, label) => {
    const [, local] = threeCopies([], jobs as BackupJob[], now);
    expect(local.where).toBe('Local copy');
    expect(local.title).toBe(title);
    if (detail !== null) expect(local.detail).toBe(detail);
    expect([local.health, local.label]).toEqual([health, label]);
  });

  it.each([
    ['no job', [job({ id: 'u', lastOk: okRun('u', 1) })], 'No offsite copy yet', 'Add a cloud or remote job', 'bad',
      'Missing'],
    ['cloud, fresh weekly', [job({ id: 'c', kind: 'cloud', target: 'b2:home', schedule: 'weekly',
      lastOk: okRun('c', 100) })], 'c', 'b2:home · last ' + new Date(now - 100 * 3600_000)
      .toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' }), 'good', 'Verified'],
    ['remote without good run, then cloud with one', [
      job({ id: 'r', kind: 'remote', schedule: 'manual' }),
      job({ id: 'c', kind: 'cloud', lastOk: okRun('c', 60) })], 'c', null, 'bad', 'Out of date'],
    ['manual remote run long ago', [job({ id: 'r', kind: 'remote', schedule: 'manual', lastOk: okRun('r', 72) })],
      'r', null, 'bad', 'Out of date'],
  ])('offsite: %s', (_, jobs, title, detail, health, label) => {
    const [, , off] = threeCopies([], jobs as BackupJob[], now);
    expect(off.where).toBe('Offsite copy');
    expect(off.title).toBe(title);
    if (detail !== null) expect(off.detail).toBe(detail);
    expect([off.health, off.label]).toEqual([health, label]);
  });
});

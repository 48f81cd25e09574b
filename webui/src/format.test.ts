import { describe, expect, it } from 'vitest';
import {
  bytes, diskStatus, initials, kindLabel, memberSummary, kindText, networkPath, rate, relativeTime, runJobName, runStart, scheduleText,
  uploadedText, uptime, wholeNumber,
} from './format';
import type { BackupJob, BackupRun, DiskHealth } from './types';

describe('bytes and rates', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [512.4, '512 B'],
    [1000, '1.0 KB'],
    [1500, '1.5 KB'],
    [9949, '9.9 KB'],
    [12_345, '12 KB'],
    [512_000_000, '512 MB'],
    [1_412_000_000_000, '1.4 TB'],
    [3_840_000_000_000, '3.8 TB'],
    [12_300_000_000, '12 GB'],
    [2.5e15, '2.5 PB'],
    [7.2e18, '7200 PB'],
    [null, '–'],
    [undefined, '–'],
    [Number.NaN, '–'],
  ])('bytes(%s) = %s', (n, text) => {
    expect(bytes(n as number)).toBe(text);
  });

  it.each([
    [18_529_755.97, '19 MB/s'],
    [4_973_613.36, '5.0 MB/s'],
    [640, '640 B/s'],
    [undefined, '–'],
  ])('rate(%s) = %s', (n, text) => {
    expect(rate(n as number)).toBe(text);
  });
});

describe('uptime', () => {
  it.each([
    [0, '0m'],
    [59, '0m'],
    [61, '1m'],
    [3600, '1h 0m'],
    [3 * 3600 + 25 * 60 + 9, '3h 25m'],
    [86400, '1d 0h'],
    [262802, '3d 1h'],
    [40 * 86400 + 23 * 3600 + 59 * 60, '40d 23h'],
  ])('uptime(%i) = %s', (s, text) => {
    expect(uptime(s)).toBe(text);
  });
});

describe('relative times', () => {
  const now = Date.parse('2026-12-21T12:00:00Z');
  it.each([
    ['', 'Never'],
    ['0001-01-01T00:00:00Z', 'Never'],
    ['not a time', 'Never'],
    ['2026-12-21T11:59:30Z', 'Just now'],
    ['2026-12-21T12:00:30Z', 'Just now'], // a clock slightly ahead
    ['2026-12-21T11:59:00Z', '1 min ago'],
    ['2026-12-21T11:01:00Z', '59 min ago'],
    ['2026-12-21T11:00:00Z', '1 h ago'],
    ['2026-12-20T12:00:01Z', '23 h ago'],
  ])('relativeTime(%j) = %s', (t, text) => {
    expect(relativeTime(t, now)).toBe(text);
  });

  it('gives the local date after a day', () => {
    const t = '2026-12-16T12:00:00Z';
    const expected = new Date(t).toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
    expect(relativeTime(t, now)).toBe(expected);
    expect(expected).toMatch(/^\d{1,2} [A-Z][a-z]{2,3} 2026$/);
  });
});

describe('initials', () => {
  it.each([
    ['Lena T.', 'lena', 'LT'],
    ['Owner', 'admin', 'O'],
    ['', 'guest', 'G'],
    ['  mary  ann   smith ', 'm', 'MA'],
    ['élodie durand', 'e', 'ÉD'],
  ])('initials(%j, %j) = %s', (full, user, text) => {
    expect(initials(full, user)).toBe(text);
  });
});

describe('schedules, kinds and file kinds', () => {
  it.each([
    ['hourly', 0, 'Every hour'],
    ['daily', 2, 'Daily at 02:00'],
    ['daily', 23, 'Daily at 23:00'],
    ['weekly', 3, 'Sundays at 03:00'],
    ['manual', 0, 'Manual only'],
  ])('scheduleText(%s, %i) = %s', (s, h, text) => {
    expect(scheduleText(s, h)).toBe(text);
  });

  it.each([
    ['usb', 'USB drive'],
    ['cloud', 'Cloud storage'],
    ['remote', 'Another computer'],
  ])('kindText(%s) = %s', (k, text) => {
    expect(kindText(k)).toBe(text);
  });

  it.each([
    ['folder', 'Folder'], ['pdf', 'PDF document'], ['doc', 'Document'], ['sheet', 'Spreadsheet'],
    ['slides', 'Presentation'], ['image', 'Image'], ['video', 'Video'], ['audio', 'Audio'],
    ['archive', 'Archive'], ['code', 'Code'], ['file', 'File'], ['', 'File'],
  ])('kindLabel(%s) = %s', (k, text) => {
    expect(kindLabel(k)).toBe(text);
  });

  it('names the job of a run, or a deleted one', () => {
    const jobs = [{ id: 'usb1', name: 'Photos to USB' }] as BackupJob[];
    expect(runJobName({ jobId: 'usb1' } as BackupRun, jobs)).toBe('Photos to USB');
    expect(runJobName({ jobId: 'gone' } as BackupRun, jobs)).toBe('Deleted job');
  });
});

describe('run start times', () => {
  it('says Today for a run of the same local day', () => {
    const start = new Date(2026, 11, 21, 2, 5);
    const now = new Date(2026, 11, 21, 18, 0).getTime();
    expect(runStart(start.toISOString(), now)).toBe('Today · 02:05');
  });
  it('gives the weekday, day and month otherwise', () => {
    const start = new Date(2026, 11, 15, 18, 0); // a Tuesday
    const now = new Date(2026, 11, 21, 9, 0).getTime();
    expect(runStart(start.toISOString(), now)).toBe('Tue 15 Dec · 18:00');
  });
});

describe('network paths and notices', () => {
  it.each([
    ['Family/Trips/Goa 2025', '192.168.1.50', 'pelrin', '\\\\192.168.1.50\\Family\\Trips\\Goa 2025'],
    ['Media', '', 'pelrin-sim', '\\\\pelrin-sim\\Media'],
    ['/Photos/a.jpg', '10.0.0.2', 'x', '\\\\10.0.0.2\\Photos\\a.jpg'],
  ])('networkPath(%j) on %j/%j', (p, ip, host, text) => {
    expect(networkPath(p, ip, host)).toBe(text);
  });

  it.each([[1, 'Uploaded 1 file'], [2, 'Uploaded 2 files'], [12, 'Uploaded 12 files']])(
    'uploadedText(%i) = %s', (n, text) => {
      expect(uploadedText(n)).toBe(text);
    });
});

describe('disk status', () => {
  const disk = (p: Partial<DiskHealth>): DiskHealth => ({
    dev: '/dev/sda', model: 'm', serial: 's', sizeBytes: 1, passed: true, reallocated: 0, pending: 0, tempC: 35,
    powerOnHours: 1, evidence: '', ...p,
  });
  it.each([
    ['passed, clean', {}, true, 'OK'],
    ['no SMART data', { smartUnavailable: true, passed: false }, true, 'No SMART data'],
    ['failed test', { passed: false }, false, 'Check'],
    ['reallocated sectors', { reallocated: 8 }, false, 'Check'],
    ['pending sectors', { pending: 1 }, false, 'Check'],
    ['read error', { error: 'smartctl: exit 2' }, false, 'Check'],
    ['read error without SMART', { error: 'gone', smartUnavailable: true }, false, 'Check'],
  ])('%s', (_, p, healthy, label) => {
    expect(diskStatus(disk(p))).toEqual({ healthy, label });
  });
});

describe('member summary', () => {
  it.each([
    [{ role: 'admin', access: {}, quotaGB: 0 }, 'Owner · users, shares and installs'],
    [{ role: 'member', access: { Family: 'rw', Photos: 'rw', Media: 'ro' }, quotaGB: 500 }, '3 shares · 500 GB quota'],
    [{ role: 'member', access: { Media: 'ro' }, quotaGB: 10 }, '1 share · 10 GB quota'],
    [{ role: 'member', access: null, quotaGB: 0 }, '0 shares · no quota'],
  ])('memberSummary(%j) = %s', (u, text) => {
    expect(memberSummary(u)).toBe(text);
  });
});

describe('whole numbers typed into count fields', () => {
  it.each([
    ['0', 0, 0], ['14', 1, 14], [' 7 ', 1, 7], ['2147483647', 0, 2147483647],
    ['2147483648', 0, null], ['99999999999', 0, null], ['0', 1, null], ['1.5', 0, null], ['-1', 0, null],
    ['', 0, null], ['1e3', 0, null],
  ] as const)('%j from %d', (text, min, want) => {
    expect(wholeNumber(text, min)).toBe(want);
  });
});

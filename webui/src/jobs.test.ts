import { describe, expect, it } from 'vitest';
import { jobBody, jobTarget, newJobForm } from './jobs';

describe('new backup job', () => {
  it('starts as a daily USB job at 02:00 keeping 14 versions on the first drive', () => {
    expect(newJobForm(['/media/T7-Shield', '/media/WD-Elements'])).toEqual({
      name: '', kind: 'usb', shares: [], drive: '/media/T7-Shield', folder: 'pelrin', target: '', schedule: 'daily',
      hour: 2, keep: 14,
    });
    expect(newJobForm(null).drive).toBe('');
  });

  it.each([
    ['usb', '/media/T7', 'pelrin', ' ignored ', '/media/T7/pelrin'],
    ['usb', '/media/T7', '//nested/dir', '', '/media/T7/nested/dir'],
    ['usb', '/media/T7', '', '', '/media/T7/'],
    ['cloud', '/media/T7', 'pelrin', '  b2crypt:pelrin-home \n', 'b2crypt:pelrin-home'],
    ['remote', '/media/T7', 'pelrin', '\ttomas@192.168.1.23:/backups/nas ', 'tomas@192.168.1.23:/backups/nas'],
  ] as const)('%s target from %j + %j / %j', (kind, drive, folder, target, want) => {
    expect(jobTarget({ kind, drive, folder, target })).toBe(want);
  });

  it('sends the fields the agent reads', () => {
    const f = { ...newJobForm(['/media/T7']), name: 'Photos', shares: ['Photos'] };
    expect(jobBody(f)).toEqual({
      name: 'Photos', kind: 'usb', shares: ['Photos'], target: '/media/T7/pelrin', schedule: 'daily', hour: 2, keep: 14,
    });
  });
});

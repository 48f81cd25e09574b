import { describe, expect, it } from 'vitest';
import { href, mainBar, navItems, pageTitle, parseHash } from './nav';
import type { User } from './types';

const admin = { role: 'admin' } as User;
const member = { role: 'member' } as User;

describe('address fragments', () => {
  it.each([
    ['', 'dashboard', ''],
    ['#/', 'dashboard', ''],
    ['#/nothing', 'dashboard', ''],
    ['#/dashboard', 'dashboard', ''],
    ['#/files', 'files', ''],
    ['#/files/Family/Trips/Goa%202025', 'files', 'Family/Trips/Goa 2025'],
    ['#/files/Family%2FRecipes', 'files', 'Family/Recipes'],
    ['#/user/u_0123456789ab', 'user', 'u_0123456789ab'],
    ['#/user/', 'user', ''],
    ['#/files/100%', 'files', '100%'],
  ])('parseHash(%j)', (h, name, rest) => {
    expect(parseHash(h)).toEqual({ name, rest });
  });

  it('round-trips names with awkward characters', () => {
    const rest = 'Family/50% off #1/a?b';
    expect(parseHash(href('files', rest))).toEqual({ name: 'files', rest });
  });
});

describe('navigation', () => {
  const labels = (u: User, p: '' | 'wdos5' | 'kexec') => navItems(u, p).map((i) => i.label);
  it.each([
    ['admin, empty platform', admin, '',
      ['Overview', 'Storage', 'Files', 'Apps', 'Sync & backups', 'Install & safety', 'Settings', 'My account']],
    ['admin on wdos5', admin, 'wdos5', ['Overview', 'Storage', 'Files', 'Apps', 'Sync & backups', 'Settings',
      'My account']],
    ['admin on kexec', admin, 'kexec', ['Overview', 'Storage', 'Files', 'Apps', 'Sync & backups', 'Settings',
      'My account']],
    ['member', member, '', ['Overview', 'Files', 'Settings', 'My account']],
  ])('%s', (_, u, p, want) => {
    expect(labels(u as User, p as '')).toEqual(want);
  });

  it.each([
    ['admin', admin, ['Overview', 'Files', 'Apps', 'Sync & backups'], ['Storage', 'Install & safety', 'Settings',
      'My account']],
    ['member', member, ['Overview', 'Files'], ['Settings', 'My account']],
  ])('narrow bar of a %s', (_, u, bar, more) => {
    const m = mainBar(u as User, '');
    expect(m.bar.map((i) => i.label)).toEqual(bar);
    expect(m.more.map((i) => i.label)).toEqual(more);
  });
});

describe('page titles', () => {
  it.each([
    ['dashboard', '', 'Overview — Pelrin OS'],
    ['files', '', 'Files — Pelrin OS'],
    ['files', 'Family', 'Files · Family — Pelrin OS'],
    ['files', 'Family/2024/', 'Files · Family/2024 — Pelrin OS'],
    ['backups', '', 'Sync & backups — Pelrin OS'],
    ['user', 'u1', 'Member — Pelrin OS'],
  ] as const)('%s %s', (name, rest, title) => {
    expect(pageTitle(name, rest, navItems(admin, ''))).toBe(title);
  });
});

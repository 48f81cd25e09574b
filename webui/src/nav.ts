// Views live in the address fragment: "#/" + name, then "/" and a rest
// (a folder path, a user ID). The fragment is URL-decoded before it is split.
import type { Platform, User } from './types';

export type ViewName =
  | 'dashboard' | 'storage' | 'files' | 'apps' | 'backups' | 'installer'
  | 'settings' | 'user' | 'account' | 'alerts' | 'trash';

export interface Route {
  name: ViewName;
  rest: string;
}

const VIEWS: ViewName[] = ['dashboard', 'storage', 'files', 'apps', 'backups', 'installer', 'settings', 'user',
  'account', 'alerts', 'trash'];

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** The name and rest the address asks for; unknown names are the overview. */
export function parseHash(hash: string): Route {
  const frag = decode(hash.replace(/^#/, '')).replace(/^\//, '');
  const cut = frag.indexOf('/');
  const name = cut < 0 ? frag : frag.slice(0, cut);
  const rest = cut < 0 ? '' : frag.slice(cut + 1);
  if (!(VIEWS as string[]).includes(name)) return { name: 'dashboard', rest: '' };
  return { name: name as ViewName, rest };
}

/** The fragment of a view; the rest keeps its slashes, each segment encoded. */
export function href(name: ViewName, rest = ''): string {
  if (rest === '') return `#/${name}`;
  return `#/${name}/${rest.split('/').map(encodeURIComponent).join('/')}`;
}

export function isAdmin(user: User | null | undefined): boolean {
  return user?.role === 'admin';
}

/** Whether the signed-in user may open a view at all. */
export function mayOpen(name: ViewName, user: User | null | undefined, platform: Platform): boolean {
  switch (name) {
    case 'storage':
    case 'apps':
    case 'backups':
    case 'user':
    case 'alerts':
      return isAdmin(user);
    case 'installer':
      return isAdmin(user) && platform === '';
    default:
      return true;
  }
}

export interface NavItem {
  name: ViewName;
  label: string;
  short: string;
}

const ALL_ITEMS: NavItem[] = [
  { name: 'dashboard', label: 'Overview', short: 'Overview' },
  { name: 'storage', label: 'Storage', short: 'Storage' },
  { name: 'files', label: 'Files', short: 'Files' },
  { name: 'apps', label: 'Apps', short: 'Apps' },
  { name: 'backups', label: 'Sync & backups', short: 'Backups' },
  { name: 'installer', label: 'Install & safety', short: 'Safety' },
  { name: 'settings', label: 'Settings', short: 'Settings' },
  { name: 'account', label: 'My account', short: 'Account' },
];

export function navItems(user: User | null | undefined, platform: Platform): NavItem[] {
  return ALL_ITEMS.filter((i) => mayOpen(i.name, user, platform));
}

/** What the narrow screen's bottom bar holds; the other items sit behind "More". */
export function mainBar(user: User | null | undefined, platform: Platform): { bar: NavItem[]; more: NavItem[] } {
  const items = navItems(user, platform);
  const barNames: ViewName[] = isAdmin(user) ? ['dashboard', 'files', 'apps', 'backups'] : ['dashboard', 'files'];
  return {
    bar: items.filter((i) => barNames.includes(i.name)),
    more: items.filter((i) => !barNames.includes(i.name)),
  };
}

/** The nav item a view belongs to (the user editor sits under Settings, a share's trash under Files). */
export function navFor(name: ViewName): ViewName {
  if (name === 'trash') return 'files';
  return name === 'user' ? 'settings' : name;
}

const PAGE_NAMES: Partial<Record<ViewName, string>> = { user: 'Member' };

/** The browser tab's title: the view, for files also the folder ("Files · Family — Pelrin OS"). */
export function pageTitle(name: ViewName, rest: string, items: NavItem[]): string {
  const view = PAGE_NAMES[name] ?? items.find((i) => i.name === name)?.label ?? 'Overview';
  const folder = name === 'files' ? rest.split('/').filter(Boolean).join('/') : '';
  return `${view}${folder ? ' · ' + folder : ''} — Pelrin OS`;
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { useConsole } from '../context';
import { initials } from '../format';
import { href, mainBar, mayOpen, navFor, navItems, type NavItem, type ViewName } from '../nav';
import { Icon } from '../ui/icons';
import { Avatar } from '../ui/kit';
import { Account } from './account';
import { Apps } from './apps';
import { Backups } from './backups';
import { Files } from './files';
import { Trash } from './trash';
import { Installer } from './installer';
import { Overview } from './overview';
import { Settings } from './settings';
import { Storage } from './storage';
import { UserEditor } from './user';

const ICONS: Record<ViewName, string> = {
  dashboard: 'home', storage: 'storage', files: 'folder', apps: 'apps', backups: 'backup', installer: 'shield',
  settings: 'settings', user: 'user', account: 'user', trash: 'trash',
};

function View({ name, rest }: { name: ViewName; rest: string }) {
  switch (name) {
    case 'storage': return <Storage />;
    case 'files': return <Files path={rest} />;
    case 'trash': return <Trash share={rest} />;
    case 'apps': return <Apps />;
    case 'backups': return <Backups />;
    case 'installer': return <Installer />;
    case 'settings': return <Settings />;
    case 'user': return <UserEditor id={rest} />;
    case 'account': return <Account />;
    default: return <Overview />;
  }
}

function NavLink({ item, current, short }: { item: NavItem; current: ViewName; short?: boolean }) {
  const active = navFor(current) === item.name;
  return (
    <a href={href(item.name)} class={'nav-link' + (active ? ' active' : '')} aria-current={active ? 'page' : undefined}>
      <Icon name={ICONS[item.name]} size={20} />
      <span>{short ? item.short : item.label}</span>
    </a>
  );
}

export function Shell() {
  const { session, route, signOut } = useConsole();
  const user = session.user!;
  const [moreOpen, setMoreOpen] = useState(false);
  const moreRef = useRef<HTMLDivElement>(null);
  const mainRef = useRef<HTMLElement>(null);

  // A view the user may not open (a member at #/storage) shows the overview.
  const name: ViewName = mayOpen(route.name, user, session.platform) ? route.name : 'dashboard';
  const items = navItems(user, session.platform);
  const { bar, more } = mainBar(user, session.platform);

  useEffect(() => {
    setMoreOpen(false);
    mainRef.current?.scrollTo?.(0, 0);
    window.scrollTo?.(0, 0);
  }, [route.name, route.rest]);

  useEffect(() => {
    if (!moreOpen) return undefined;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !moreRef.current?.contains(e.target as Node)) {
        setMoreOpen(false);
      }
    };
    document.addEventListener('keydown', close);
    document.addEventListener('mousedown', close);
    return () => {
      document.removeEventListener('keydown', close);
      document.removeEventListener('mousedown', close);
    };
  }, [moreOpen]);

  const moreActive = more.some((i) => navFor(name) === i.name);

  return (
    <div class="shell">
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); mainRef.current?.focus(); }}>
        Skip to content
      </a>
      <header class="topbar">
        <a class="brand" href={href('dashboard')}>
          <span class="brand-mark" aria-hidden="true" />
          <span>Pelrin OS</span>
        </a>
        <div class="host">
          <span class="host-name">{session.hostname}</span>
          {session.ip && <span class="host-ip"> · {session.ip}</span>}
          {session.sim && <span class="sim-mark">Simulator</span>}
        </div>
        <div class="who">
          <a class="who-link" href={href('account')} title="My account">
            <Avatar text={initials(user.fullName, user.username)} tone={user.role === 'admin' ? 'lilac' : 'sky'} />
            <span class="who-name">{user.fullName || user.username}</span>
          </a>
          <button class="ghost sign-out" onClick={() => void signOut()}>
            <Icon name="logout" />
            <span>Sign out</span>
          </button>
        </div>
      </header>
      <nav class="sidebar" aria-label="Main">
        {items.map((i) => <NavLink key={i.name} item={i} current={name} />)}
      </nav>
      <main id="main" class="main" ref={mainRef} tabIndex={-1}>
        <View key={name + '/' + (name === 'files' ? '' : route.rest)} name={name} rest={route.rest} />
      </main>
      <nav class="bottombar" aria-label="Main (narrow)">
        {bar.map((i) => <NavLink key={i.name} item={i} current={name} short />)}
        <div class="more" ref={moreRef}>
          <button class={'nav-link' + (moreActive ? ' active' : '')} aria-expanded={moreOpen} aria-haspopup="menu"
            onClick={() => setMoreOpen(!moreOpen)}>
            <Icon name="more" size={20} />
            <span>More</span>
          </button>
          {moreOpen && (
            <div class="more-menu" role="menu">
              {more.map((i) => (
                <a key={i.name} role="menuitem" href={href(i.name)} class={navFor(name) === i.name ? 'active' : ''}>
                  <Icon name={ICONS[i.name]} />
                  <span>{i.label}</span>
                </a>
              ))}
              <button role="menuitem" onClick={() => void signOut()}>
                <Icon name="logout" />
                <span>Sign out</span>
              </button>
            </div>
          )}
        </div>
      </nav>
    </div>
  );
}

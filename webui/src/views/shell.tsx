import { useEffect, useRef, useState } from 'preact/hooks';
import { useConsole } from '../context';
import { initials } from '../format';
import { href, mainBar, mayOpen, navFor, navItems, type NavItem, pageTitle, type ViewName } from '../nav';
import { Icon } from '../ui/icons';
import { Avatar } from '../ui/kit';
import { Account } from './account';
import { AlertBell, Alerts } from './alerts';
import { Apps } from './apps';
import { Backups } from './backups';
import { Files } from './files';
import { Trash } from './trash';
import { Installer } from './installer';
import { Dashboard } from './dashboard';
import { Settings } from './settings';
import { Storage } from './storage';
import { UserEditor } from './user';

const ICONS: Record<ViewName, string> = {
  dashboard: 'home', storage: 'storage', files: 'folder', apps: 'apps', backups: 'backup', installer: 'shield',
  settings: 'settings', user: 'user', account: 'user', alerts: 'bell', trash: 'trash',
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
    case 'alerts': return <Alerts />;
    default: return <Dashboard />;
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
  const moreButton = useRef<HTMLButtonElement>(null);
  const mainRef = useRef<HTMLElement>(null);

  // A view the user may not open (a member at #/storage) shows the overview.
  const name: ViewName = mayOpen(route.name, user, session.platform) ? route.name : 'dashboard';
  const items = navItems(user, session.platform);
  const { bar, more } = mainBar(user, session.platform);

  // A new view (and the first one after sign-in) takes the focus, so keyboard
  // and screen-reader users start at its content rather than at the page body.
  useEffect(() => {
    setMoreOpen(false);
    mainRef.current?.scrollTo?.(0, 0);
    window.scrollTo?.(0, 0);
    mainRef.current?.focus({ preventScroll: true });
  }, [route.name, route.rest]);

  useEffect(() => {
    document.title = pageTitle(name, route.rest, items);
  }, [name, route.rest]);

  useEffect(() => {
    if (!moreOpen) return undefined;
    const menuItems = () => Array.from(moreRef.current?.querySelectorAll<HTMLElement>('[role=menuitem]') ?? []);
    menuItems()[0]?.focus();
    const onKey = (e: KeyboardEvent) => {
      const list = menuItems();
      const i = list.indexOf(document.activeElement as HTMLElement);
      const to = (n: number) => {
        e.preventDefault();
        list[(n + list.length) % list.length]?.focus();
      };
      if (e.key === 'Escape') {
        e.preventDefault();
        setMoreOpen(false);
        moreButton.current?.focus();
      } else if (e.key === 'ArrowDown') to(i + 1);
      else if (e.key === 'ArrowUp') to(i < 0 ? list.length - 1 : i - 1);
      else if (e.key === 'Home') to(0);
      else if (e.key === 'End') to(list.length - 1);
      else if (e.key === 'Tab') setMoreOpen(false);
    };
    const onDown = (e: Event) => {
      if (!moreRef.current?.contains(e.target as Node)) setMoreOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onDown);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onDown);
    };
  }, [moreOpen]);

  const moreActive = more.some((i) => navFor(name) === i.name);

  return (
    <div class="shell">
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); mainRef.current?.focus(); }}>
        Skip to content
      </a>
      <header class="topbar">
        <a class="brand" href={href('dashboard')} aria-label="Pelrin OS, Overview">
          <span class="brand-mark" aria-hidden="true" />
          <span>Pelrin OS</span>
        </a>
        <div class="host">
          <span class="host-name">{session.hostname}</span>
          {session.ip && <span class="host-ip"> · {session.ip}</span>}
          {session.sim && <span class="sim-mark">Simulator</span>}
        </div>
        <div class="who">
          {user.role === 'admin' && <AlertBell />}
          <a class="who-link" href={href('account')} title="My account">
            <Avatar text={initials(user.fullName, user.username)} tone={user.role === 'admin' ? 'lilac' : 'sky'} />
            <span class="who-name">{user.fullName || user.username}</span>
          </a>
          <button class="ghost sign-out" aria-label="Sign out" onClick={() => void signOut()}>
            <Icon name="logout" />
            <span aria-hidden="true">Sign out</span>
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
          <button ref={moreButton} class={'nav-link' + (moreActive ? ' active' : '')} aria-expanded={moreOpen}
            aria-haspopup="menu" onClick={() => setMoreOpen(!moreOpen)}>
            <Icon name="more" size={20} />
            <span>More</span>
          </button>
          {moreOpen && (
            <div class="more-menu" role="menu" aria-label="More">
              {more.map((i) => (
                <a key={i.name} role="menuitem" tabIndex={-1} href={href(i.name)} class={navFor(name) === i.name ? 'active' : ''}>
                  <Icon name={ICONS[i.name]} />
                  <span>{i.label}</span>
                </a>
              ))}
              <button role="menuitem" tabIndex={-1} onClick={() => void signOut()}>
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

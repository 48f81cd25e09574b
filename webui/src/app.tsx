import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { ApiError, errorText } from './api';
import { type Console, ConsoleContext, emptySession, type Session } from './context';
import { parseHash, type Route } from './nav';
import type { SessionReply, User } from './types';
import { Dialog, type DialogRequest } from './ui/dialog';
import { Shell } from './views/shell';
import { SignIn } from './views/signin';

interface Notice {
  id: number;
  text: string;
  error: boolean;
}

function toSession(r: SessionReply): Session {
  return {
    loaded: true,
    user: r.user ?? null,
    needsSetup: r.needsSetup,
    sim: r.sim,
    version: r.version,
    hostname: r.hostname,
    ip: r.ip,
    platform: r.platform ?? '',
    readOnly: r.readOnly === true,
  };
}

export function App() {
  const [session, setSession] = useState<Session>(emptySession);
  const [startError, setStartError] = useState('');
  const [route, setRoute] = useState<Route>(() => parseHash(location.hash));
  const [notice, setNotice] = useState<Notice | null>(null);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();
  const signedIn = useRef(false);
  signedIn.current = session.user !== null;

  const notify = useCallback((text: string, error = false) => {
    clearTimeout(noticeTimer.current);
    const n = { id: Date.now(), text, error };
    setNotice(n);
    noticeTimer.current = setTimeout(() => setNotice((cur) => (cur === n ? null : cur)), error ? 6000 : 3000);
  }, []);

  const reloadSession = useCallback(async () => {
    try {
      setSession(toSession(await api.getSession()));
      setStartError('');
    } catch (e) {
      setStartError(errorText(e));
    }
  }, []);

  const fail = useCallback((e: unknown) => {
    notify(errorText(e), true);
    // A session that ended (expired, agent restarted) sends the page back to sign-in.
    if (e instanceof ApiError && e.status === 401 && signedIn.current) void reloadSession();
  }, [notify, reloadSession]);

  const signOut = useCallback(async () => {
    try {
      await api.logout();
    } catch (e) {
      fail(e);
      return;
    }
    setSession((s) => ({ ...s, user: null }));
    notify('Signed out');
  }, [fail, notify]);

  useEffect(() => {
    void reloadSession();
    const onHash = () => setRoute(parseHash(location.hash));
    addEventListener('hashchange', onHash);
    return () => removeEventListener('hashchange', onHash);
  }, [reloadSession]);

  const ctx = useMemo<Console>(() => ({
    session,
    route,
    reloadSession,
    setUser: (u: User) => setSession((s) => ({ ...s, user: u })),
    signOut,
    notify,
    fail,
    clearError: () => setNotice((cur) => (cur?.error ? null : cur)),
    ask: (o) => new Promise((resolve) => setDialog({ kind: 'ask', ...o, resolve })),
    confirm: (o) => new Promise((resolve) => setDialog({ kind: 'confirm', ...o, resolve })),
  }), [session, route, reloadSession, signOut, notify, fail]);

  let page;
  if (!session.loaded) {
    page = startError
      ? (
        <div class="splash">
          <p role="alert">{startError}</p>
          <button class="primary" onClick={() => void reloadSession()}>Try again</button>
        </div>
      )
      : <div class="splash" aria-busy="true"><span class="brand-mark" aria-hidden="true" /></div>;
  } else if (!session.user) {
    page = <SignIn />;
  } else {
    page = <Shell />;
  }

  return (
    <ConsoleContext.Provider value={ctx}>
      {page}
      <div class="notice-area" aria-live="polite" role="status">
        {notice && (
          <div key={notice.id} class={'notice' + (notice.error ? ' error' : '')} role={notice.error ? 'alert' : undefined}>
            <span>{notice.text}</span>
            <button class="icon-btn" aria-label="Dismiss" onClick={() => setNotice(null)}>×</button>
          </div>
        )}
      </div>
      {dialog && <Dialog req={dialog} onClose={() => setDialog(null)} />}
    </ConsoleContext.Provider>
  );
}

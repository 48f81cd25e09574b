import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { ApiError, errorText } from '../api';
import { useConsole } from '../context';

// The simulator's demo accounts share one password, a build setting of the
// agent whose default is this; a build with another one sets VITE_DEMO_PASSWORD.
const DEMO_PASSWORD: string = import.meta.env.VITE_DEMO_PASSWORD || 'tulipgrove';

function Frame({ version, fingerprint, children }: { version: string; fingerprint: string; children: ComponentChildren }) {
  return (
    <main class="signin">
      <div class="signin-card">
        <div class="brand big">
          <span class="brand-mark" aria-hidden="true" />
          <span>Pelrin OS</span>
        </div>
        {children}
      </div>
      {fingerprint && (
        <p class="signin-foot tls-fingerprint">
          Certificate fingerprint (SHA-256): <span class="mono break" data-testid="signin-fingerprint">{fingerprint}</span>
        </p>
      )}
      <p class="signin-foot">Pelrin OS {version && 'v' + version}</p>
    </main>
  );
}

const SIGN_IN_EXPIRED = 'the sign-in has expired';

export function SignIn() {
  const { session, reloadSession } = useConsole();
  const setupMode = session.needsSetup;
  const [fullName, setFullName] = useState('');
  const [username, setUsername] = useState(session.sim && !setupMode ? 'admin' : '');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The token of a right password while the second step asks for a code.
  const [pending, setPending] = useState('');
  const [code, setCode] = useState('');

  // Over HTTPS the page names the certificate's fingerprint, to compare with
  // the browser's and with Settings before typing a password.
  const [fingerprint, setFingerprint] = useState('');
  useEffect(() => {
    if (location.protocol !== 'https:') return;
    api.getTlsProbe().then((p) => setFingerprint(p.tls ? p.fingerprint : ''), () => {});
  }, []);

  useEffect(() => {
    document.title = `${setupMode ? 'Set up your NAS' : 'Sign in'} — Pelrin OS`;
  }, [setupMode]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      if (setupMode) {
        await api.setup({ username, password, fullName });
      } else if (pending) {
        await api.loginCode(pending, code);
      } else {
        const reply = await api.login({ username, password });
        if ('token' in reply) {
          setPending(reply.token);
          setPassword('');
          setBusy(false);
          return;
        }
      }
    } catch (err) {
      // A pending sign-in that ran out needs the password again.
      if (pending && err instanceof ApiError && err.status === 401 && errorText(err).startsWith(SIGN_IN_EXPIRED)) {
        setPending('');
        setCode('');
      }
      setError(errorText(err));
      setBusy(false);
      return;
    }
    if (location.hash.replace(/^#\/?/, '') === '') location.hash = '#/dashboard';
    await reloadSession();
  };

  const back = () => {
    setPending('');
    setCode('');
    setError('');
  };

  if (pending) {
    return (
      <Frame version={session.version} fingerprint={fingerprint}>
        <h1>Two-step sign-in</h1>
        <p class="sub">Signing in as {username.trim().toLowerCase()}</p>
        <form onSubmit={submit} class="stack">
          <label class="field">
            <span class="field-label">Code</span>
            <input name="code" autocomplete="one-time-code" autocapitalize="none" spellcheck={false} value={code}
              required autoFocus onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          </label>
          <span class="field-hint">The six digits your authenticator app shows now, or one of your recovery codes.</span>
          {error && <p class="form-error" role="alert">{error}</p>}
          <button class="primary wide" type="submit" disabled={busy}>Continue</button>
          <button class="ghost wide" type="button" onClick={back}>Back</button>
        </form>
      </Frame>
    );
  }

  return (
    <Frame version={session.version} fingerprint={fingerprint}>
      <h1>{setupMode ? 'Set up your NAS' : 'Sign in'}</h1>
      <p class="sub">
        {setupMode
          ? 'Create the owner account. It manages users, shares and installs.'
          : `${session.hostname || 'Your NAS'}${session.ip ? ' · ' + session.ip : ''}`}
      </p>
      <form onSubmit={submit} class="stack">
        {setupMode && (
          <label class="field">
            <span class="field-label">Your name</span>
            <input name="fullName" autocomplete="name" value={fullName} required
              onInput={(e) => setFullName((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <label class="field">
          <span class="field-label">User name</span>
          <input name="username" autocomplete="username" autocapitalize="none" spellcheck={false} value={username}
            required onInput={(e) => setUsername((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span class="field-label">Password</span>
          <input name="password" type="password" autocomplete={setupMode ? 'new-password' : 'current-password'}
            value={password} required autoFocus={session.sim && !setupMode}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </label>
        {setupMode && <span class="field-hint">At least 8 characters.</span>}
        {error && <p class="form-error" role="alert">{error}</p>}
        <button class="primary wide" type="submit" disabled={busy}>
          {setupMode ? 'Create account' : 'Sign in'}
        </button>
      </form>
      {session.sim && !setupMode && (
        <p class="hint sim-hint">
          <strong>Simulator.</strong> Demo accounts: <code>admin</code>, <code>lena</code>, <code>tomas</code> and{' '}
          <code>guest</code>, all with the password <code>{DEMO_PASSWORD}</code>.
        </p>
      )}
    </Frame>
  );
}

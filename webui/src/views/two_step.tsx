import { useMemo, useState } from 'preact/hooks';
import { renderSVG } from 'uqr';
import * as api from '../api';
import { useConsole } from '../context';
import type { TotpStart } from '../types';
import { Card, Field } from '../ui/kit';

/** The base32 secret in groups of four, as authenticator apps show it. */
export function groupSecret(secret: string): string {
  return secret.replace(/(.{4})(?=.)/g, '$1 ');
}

/** My account: setting two-step sign-in up (QR code, confirm with a code), recovery codes once, turning it off. */
export function TwoStepCard() {
  const { session, setUser, notify, fail } = useConsole();
  const user = session.user!;
  const [start, setStart] = useState<TotpStart | null>(null);
  const [codes, setCodes] = useState<string[] | null>(null);
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const qr = useMemo(() => (start ? renderSVG(start.uri, { border: 2 }) : ''), [start]);

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } catch (err) {
      fail(err);
    }
    setBusy(false);
  };
  const begin = () => run(async () => {
    setStart(await api.startTotp(user.id));
    setCode('');
  });
  const confirm = (e: Event) => {
    e.preventDefault();
    return run(async () => {
      const r = await api.confirmTotp(user.id, code);
      setStart(null);
      setCode('');
      setCodes(r.recoveryCodes);
      setUser(r.user);
      notify('Two-step sign-in is on');
    });
  };
  const turnOff = (e: Event) => {
    e.preventDefault();
    return run(async () => {
      setUser(await api.totpOff(user.id, code));
      setCode('');
      notify('Two-step sign-in is off');
    });
  };
  const codeField = (label: string) => (
    <Field label={label} hint="The six digits your authenticator app shows now.">
      <input name="code" autocomplete="one-time-code" inputMode="numeric" value={code} required
        onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
    </Field>
  );

  if (codes) {
    return (
      <Card title="Two-step sign-in" class="two-step">
        <p>
          Keep these recovery codes somewhere safe. Each one signs you in once if you lose your phone.
          They are shown only now.
        </p>
        <ol class="recovery-codes" aria-label="Recovery codes">
          {codes.map((c) => <li key={c}><code>{c}</code></li>)}
        </ol>
        <div class="form-actions">
          <button class="primary" type="button" onClick={() => setCodes(null)}>I have saved them</button>
        </div>
      </Card>
    );
  }
  if (start) {
    return (
      <Card title="Two-step sign-in" class="two-step">
        <form onSubmit={confirm} class="stack">
          <p>Scan this code with an authenticator app, then enter the code the app shows.</p>
          <div class="qr" role="img" aria-label="QR code for your authenticator app"
            dangerouslySetInnerHTML={{ __html: qr }} />
          <p class="muted">Or type this key into the app: <code class="secret">{groupSecret(start.secret)}</code></p>
          {codeField('Code from the app')}
          <div class="form-actions">
            <button class="primary" type="submit" disabled={busy}>Turn on</button>
            <button class="ghost" type="button" onClick={() => setStart(null)}>Cancel</button>
          </div>
        </form>
      </Card>
    );
  }
  if (user.totp) {
    return (
      <Card title="Two-step sign-in" class="two-step">
        <form onSubmit={turnOff} class="stack">
          <p><strong>On.</strong> Signing in asks for a code from your authenticator app.</p>
          {codeField('Current code')}
          <div class="form-actions">
            <button class="ghost danger" type="submit" disabled={busy}>Turn off</button>
          </div>
        </form>
      </Card>
    );
  }
  return (
    <Card title="Two-step sign-in" class="two-step">
      <p>Off. With it on, signing in also asks for a code from an authenticator app on your phone.</p>
      <div class="form-actions">
        <button class="primary" type="button" disabled={busy} onClick={() => void begin()}>Set up two-step sign-in</button>
      </div>
    </Card>
  );
}

import { useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { initials } from '../format';
import type { UserPatch } from '../types';
import { Avatar, Card, Field, PageHead } from '../ui/kit';
import { SignInHistory } from './signins';
import { TwoStepCard } from './two_step';

export const PASSWORDS_DIFFER = 'The two passwords differ';

export function Account() {
  const { session, setUser, notify, fail } = useConsole();
  const user = session.user!;
  const [fullName, setFullName] = useState(user.fullName);
  const [email, setEmail] = useState(user.email);
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const save = async (e: Event) => {
    e.preventDefault();
    if (password !== repeat) {
      setError(PASSWORDS_DIFFER);
      notify(PASSWORDS_DIFFER, true);
      return;
    }
    setError('');
    setBusy(true);
    const patch: UserPatch = { fullName, email };
    if (password !== '') patch.password = password;
    try {
      setUser(await api.updateUser(user.id, patch));
      setPassword('');
      setRepeat('');
      notify('Saved');
    } catch (err) {
      fail(err);
    }
    setBusy(false);
  };

  return (
    <div class="view account">
      <PageHead title="My account" sub={`@${user.username} · ${user.role === 'admin' ? 'Admin' : 'Member'}`}>
        <Avatar text={initials(user.fullName, user.username)} tone={user.role === 'admin' ? 'lilac' : 'sky'} />
      </PageHead>
      <form onSubmit={save} class="narrow-form">
        <Card title="Profile">
          <div class="stack">
            <Field label="Full name">
              <input value={fullName} autocomplete="name" onInput={(e) => setFullName((e.target as HTMLInputElement).value)} />
            </Field>
            <Field label="E-mail">
              <input type="email" value={email} autocomplete="email"
                onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
            </Field>
          </div>
        </Card>
        <Card title="Password">
          <div class="stack">
            <Field label="New password" hint="Leave both empty to keep the current one.">
              <input type="password" autocomplete="new-password" value={password}
                onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
            </Field>
            <Field label="Repeat the new password">
              <input type="password" autocomplete="new-password" value={repeat}
                onInput={(e) => setRepeat((e.target as HTMLInputElement).value)} />
            </Field>
            {error && <p class="form-error" role="alert">{error}</p>}
          </div>
        </Card>
        <div class="form-actions">
          <button class="primary" type="submit" disabled={busy}>Save</button>
        </div>
      </form>
      <div class="narrow-form">
        <TwoStepCard />
        <SignInHistory id={user.id} />
      </div>
    </div>
  );
}

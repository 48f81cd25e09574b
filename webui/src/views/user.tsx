import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { initials, rangeText, wholeNumber } from '../format';
import { href } from '../nav';
import type { Access, Role, ShareInfo, UserPatch, UserRow } from '../types';
import { Icon } from '../ui/icons';
import { Avatar, Card, Field, Loading, PageHead } from '../ui/kit';
import { SignInHistory } from './signins';

interface Form {
  username: string;
  fullName: string;
  email: string;
  role: Role;
  access: Record<string, Access>;
  quotaGB: string;
  disabled: boolean;
  password: string;
}

const blank: Form = {
  username: '', fullName: '', email: '', role: 'member', access: {}, quotaGB: '0', disabled: false, password: '',
};

const ROLES: { role: Role; label: string; text: string }[] = [
  { role: 'member', label: 'Member', text: 'Uses the shares you give them.' },
  { role: 'admin', label: 'Admin', text: 'Manages users, shares and installs.' },
];

export function UserEditor({ id }: { id: string }) {
  const { session, notify, fail, confirm, setUser } = useConsole();
  const isNew = id === '';
  const [form, setForm] = useState<Form | null>(isNew ? blank : null);
  const [shares, setShares] = useState<ShareInfo[]>([]);
  const [missing, setMissing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState('');
  const [totp, setTotp] = useState(false);

  useEffect(() => {
    api.getShares().then(setShares, fail);
    if (isNew) return;
    api.getUsers().then((users: UserRow[]) => {
      const u = (users ?? []).find((x) => x.id === id);
      if (!u) {
        setMissing(true);
        return;
      }
      setForm({
        username: u.username, fullName: u.fullName, email: u.email, role: u.role, access: { ...(u.access ?? {}) },
        quotaGB: String(u.quotaGB), disabled: u.disabled, password: '',
      });
      setTotp(u.totp === true);
    }, fail);
  }, [id, isNew, fail]);

  if (missing) {
    return (
      <div class="view">
        <PageHead title="Member" />
        <p class="banner bad">This member no longer exists.</p>
        <a class="button-link ghost" href={href('settings')}>Back to Settings</a>
      </div>
    );
  }
  if (!form) return <div class="view"><PageHead title="Member" /><Loading /></div>;

  const set = <K extends keyof Form>(k: K, v: Form[K]) => setForm({ ...form, [k]: v });
  const setAccess = (share: string, v: Access | 'none') => {
    const access = { ...form.access };
    if (v === 'none') delete access[share];
    else access[share] = v;
    set('access', access);
  };
  const quota = wholeNumber(form.quotaGB, 0);

  const save = async (e: Event) => {
    e.preventDefault();
    if (quota === null) {
      setFormError(rangeText('Storage limit', 0));
      return;
    }
    setFormError('');
    setBusy(true);
    try {
      if (isNew) {
        const u = await api.createUser({
          username: form.username.trim(), fullName: form.fullName, email: form.email, role: form.role,
          password: form.password, access: form.access, quotaGB: quota,
        });
        notify('Member added');
        location.hash = href('user', u.id);
      } else {
        const patch: UserPatch = {
          fullName: form.fullName, email: form.email, role: form.role, access: form.access, quotaGB: quota,
          disabled: form.disabled,
        };
        if (form.password !== '') patch.password = form.password;
        const u = await api.updateUser(id, patch);
        if (u.id === session.user?.id) setUser(u);
        setForm({ ...form, password: '' });
        notify('Saved');
      }
    } catch (err) {
      fail(err);
    }
    setBusy(false);
  };

  const remove = async () => {
    if (!(await confirm({ text: `Delete ${form.username}? Their files stay in the shares.`, okLabel: 'Delete', danger: true }))) {
      return;
    }
    try {
      await api.deleteUser(id);
      notify('Member deleted');
      location.hash = href('settings');
    } catch (err) {
      fail(err);
    }
  };

  // A lost phone: the admin turns a member's second step off; one's own goes with a code in My account.
  const totpOff = async () => {
    if (!(await confirm({ text: `Turn off two-step sign-in for ${form.username}? They sign in with the password alone until they set it up again.`, okLabel: 'Turn off', danger: true }))) {
      return;
    }
    try {
      await api.totpOff(id);
      setTotp(false);
      notify('Two-step sign-in is off');
    } catch (err) {
      fail(err);
    }
  };

  const self = id === session.user?.id;
  return (
    <div class="view user-editor">
      <PageHead title={isNew ? 'New member' : form.fullName || form.username}
        sub={<a href={href('settings')}>Settings</a>}>
        {!isNew && <Avatar text={initials(form.fullName, form.username)} tone={form.role === 'admin' ? 'lilac' : 'sky'} />}
      </PageHead>
      <form onSubmit={save} class="stack">
        <div class="grid two">
          <Card title="Profile">
            <div class="stack">
              <Field label="User name" hint={isNew ? 'Lower-case letters, digits, . _ -; it cannot be changed later.' : undefined}>
                {isNew
                  ? <input value={form.username} required autocapitalize="none" spellcheck={false}
                    onInput={(e) => set('username', (e.target as HTMLInputElement).value)} />
                  : <input value={form.username} readOnly aria-readonly="true" class="fixed" />}
              </Field>
              <Field label="Full name">
                <input value={form.fullName} onInput={(e) => set('fullName', (e.target as HTMLInputElement).value)} />
              </Field>
              <Field label="E-mail">
                <input type="email" value={form.email} onInput={(e) => set('email', (e.target as HTMLInputElement).value)} />
              </Field>
              <Field label={isNew ? 'Password' : 'New password'} hint={isNew ? 'At least 8 characters.' : 'Leave empty to keep the current one.'}>
                <input type="password" autocomplete="new-password" value={form.password} required={isNew}
                  onInput={(e) => set('password', (e.target as HTMLInputElement).value)} />
              </Field>
            </div>
          </Card>
          <Card title="Role and limits">
            <fieldset class="choices">
              <legend class="field-label">Role</legend>
              {ROLES.map((r) => (
                <label key={r.role} class={'choice' + (form.role === r.role ? ' on' : '')}>
                  <input type="radio" name="role" checked={form.role === r.role} onChange={() => set('role', r.role)} />
                  <span><span class="title">{r.label}</span><span class="muted">{r.text}</span></span>
                </label>
              ))}
            </fieldset>
            <div class="stack">
              <Field label="Storage limit (GB, 0 = no limit)">
                <input type="number" min={0} step={1} value={form.quotaGB}
                  aria-invalid={formError !== ''} aria-describedby={formError ? 'user-form-error' : undefined}
                  onInput={(e) => set('quotaGB', (e.target as HTMLInputElement).value)} />
              </Field>
              {formError && <p class="form-error" id="user-form-error" role="alert">{formError}</p>}
              {!isNew && (
                <label class="check">
                  <input type="checkbox" checked={form.disabled} disabled={self}
                    onChange={(e) => set('disabled', (e.target as HTMLInputElement).checked)} />
                  <span>Disabled (cannot sign in)</span>
                </label>
              )}
            </div>
          </Card>
        </div>
        <Card title="Share access">
          {form.role === 'admin' ? <p class="muted">Admins can use every share.</p> : (
            <ul class="list access-list">
              {shares.map((s) => {
                const v = form.access[s.name] ?? 'none';
                return (
                  <li key={s.name}>
                    <span class={'chip tone-' + (s.tone || 'sand')} aria-hidden="true"><Icon name="folder" /></span>
                    <span class="grow title">{s.name}</span>
                    <select aria-label={`Access to ${s.name}`} value={v}
                      onChange={(e) => setAccess(s.name, (e.target as HTMLSelectElement).value as Access | 'none')}>
                      <option value="none">No access</option>
                      <option value="ro">Read only</option>
                      <option value="rw">Read & write</option>
                    </select>
                  </li>
                );
              })}
            </ul>
          )}
        </Card>
        {!isNew && (
          <div class="grid two">
            <Card title="Two-step sign-in" class="two-step">
              <p>{totp ? 'On: signing in asks for a code from an authenticator app.' : 'Off.'}</p>
              {totp && (self
                ? <p class="muted">Turn yours off in My account, with a current code.</p>
                : <button class="ghost danger" type="button" onClick={() => void totpOff()}>Turn off two-step sign-in</button>)}
            </Card>
            <SignInHistory id={id} />
          </div>
        )}
        <div class="form-actions">
          <button class="primary" type="submit" disabled={busy}>{isNew ? 'Add member' : 'Save'}</button>
          {!isNew && !self && (
            <button class="ghost danger" type="button" onClick={() => void remove()}><Icon name="trash" /> Delete member</button>
          )}
        </div>
      </form>
    </div>
  );
}

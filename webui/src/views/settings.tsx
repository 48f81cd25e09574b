import { useCallback, useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { initials, memberSummary } from '../format';
import { href } from '../nav';
import type { ShareInfo, SystemReply, UserRow } from '../types';
import { Icon } from '../ui/icons';
import { Avatar, Badge, Card, Field, Loading, PageHead } from '../ui/kit';
import { AlertSettingsCards } from './alert_settings';

type PowerAction = 'restart' | 'shutdown' | 'mycloud';

export const POWER: { action: PowerAction; label: string; confirm: string }[] = [
  { action: 'restart', label: 'Restart', confirm: 'Restart the NAS? Pelrin is unavailable for about 5 minutes.' },
  {
    action: 'shutdown', label: 'Shut down',
    confirm: 'Shut down the NAS? It switches off in about 3 minutes. Press its power button to start it again.',
  },
  {
    action: 'mycloud', label: 'Go back to My Cloud OS',
    confirm: 'Go back to My Cloud OS until the next restart? Pelrin starts again at the next boot.',
  },
];

function PowerCard() {
  const { fail, confirm } = useConsole();
  const [message, setMessage] = useState('');
  const run = async (p: (typeof POWER)[number]) => {
    if (!(await confirm({ text: p.confirm, okLabel: p.label, danger: true }))) return;
    try {
      setMessage((await api.power(p.action)).message);
    } catch (e) {
      fail(e);
    }
  };
  return (
    <Card title="Power">
      {message ? <p class="banner info" role="status">{message}</p> : (
        <div class="row-actions">
          {POWER.map((p) => (
            <button key={p.action} class={p.action === 'restart' ? 'ghost' : 'ghost danger'} onClick={() => void run(p)}>
              <Icon name="power" /> {p.label}
            </button>
          ))}
        </div>
      )}
    </Card>
  );
}

function SharesCard({ shares, reload }: { shares: ShareInfo[]; reload: () => Promise<void> }) {
  const { notify, fail } = useConsole();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      await api.createShare({ name: name.trim(), description: description.trim() });
      notify('Share created');
      setName('');
      setDescription('');
    } catch (err) {
      fail(err);
    }
    await reload();
  };
  return (
    <Card title="Shares">
      <ul class="list">
        {shares.map((s) => (
          <li key={s.name}>
            <span class={'chip tone-' + (s.tone || 'sand')} aria-hidden="true"><Icon name="folder" /></span>
            <span class="grow">
              <span class="title">{s.name}</span>
              <span class="muted">{s.description}</span>
            </span>
          </li>
        ))}
      </ul>
      <form class="inline-form" onSubmit={submit}>
        <Field label="New share">
          <input value={name} required maxLength={48} placeholder="Name"
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Description">
          <input value={description} placeholder="What goes in it"
            onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
        </Field>
        <button class="primary" type="submit"><Icon name="plus" /> Create share</button>
      </form>
    </Card>
  );
}

export function Settings() {
  const { session, fail } = useConsole();
  const admin = session.user?.role === 'admin';
  const [sys, setSys] = useState<SystemReply | null>(null);
  const [users, setUsers] = useState<UserRow[] | null>(null);
  const [shares, setShares] = useState<ShareInfo[] | null>(null);

  const loadAdmin = useCallback(async () => {
    const [u, s] = await Promise.allSettled([api.getUsers(), api.getShares()]);
    if (u.status === 'fulfilled') setUsers(u.value ?? []);
    else fail(u.reason);
    if (s.status === 'fulfilled') setShares(s.value);
    else fail(s.reason);
  }, [fail]);

  useEffect(() => {
    api.getSystem().then(setSys, fail);
    if (admin) void loadAdmin();
  }, [admin, fail, loadAdmin]);

  return (
    <div class="view settings">
      <PageHead title="Settings" />
      <div class="grid two">
        <Card title="This NAS">
          <dl class="facts">
            <div><dt>Host name</dt><dd>{sys?.hostname ?? session.hostname}</dd></div>
            <div><dt>System</dt><dd>Pelrin OS v{sys?.version ?? session.version}</dd></div>
            <div><dt>Model</dt><dd>{sys?.model || '–'}</dd></div>
            <div><dt>Architecture</dt><dd>ARMv7</dd></div>
            {session.ip && <div><dt>Address</dt><dd class="mono">{session.ip}</dd></div>}
          </dl>
        </Card>
        {admin && session.platform === 'kexec' && <PowerCard />}
        {!admin && (
          <Card title="Your account">
            <p class="muted">Change your name, e-mail and password under My account.</p>
            <a class="button-link ghost" href={href('account')}>Open My account <Icon name="chevron" size={16} /></a>
          </Card>
        )}
      </div>
      {admin && (
        <div class="grid two">
          <Card title="Members" action={<a class="button-link primary" href={href('user', '')}><Icon name="plus" /> Add member</a>}>
            {!users ? <Loading /> : (
              <ul class="list">
                {users.map((u) => (
                  <li key={u.id}>
                    <a class="row-link" href={href('user', u.id)}>
                      <Avatar text={initials(u.fullName, u.username)} tone={u.role === 'admin' ? 'lilac' : 'sky'} />
                      <span class="grow">
                        <span class="title">{u.fullName || u.username} <span class="muted">@{u.username}</span></span>
                        <span class="muted">{memberSummary(u)}</span>
                      </span>
                      {u.disabled && <Badge tone="idle">Disabled</Badge>}
                      <Icon name="chevron" size={16} />
                    </a>
                  </li>
                ))}
              </ul>
            )}
          </Card>
          {!shares ? <Card title="Shares"><Loading /></Card> : (
            <SharesCard shares={shares} reload={async () => setShares(await api.getShares().catch(() => shares))} />
          )}
        </div>
      )}
      {admin && <AlertSettingsCards />}
    </div>
  );
}

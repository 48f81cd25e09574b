import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { initials, memberSummary } from '../format';
import { useLoad } from '../load';
import { HttpsCard } from './https';
import { href } from '../nav';
import type { ShareInfo, SystemReply, UserRow } from '../types';
import { Icon } from '../ui/icons';
import { Avatar, Badge, Card, Field, LoadState, PageHead } from '../ui/kit';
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
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    // A double click sends one request: the form is closed until the answer.
    if (busy) return;
    setBusy(true);
    try {
      await api.createShare({ name: name.trim(), description: description.trim() });
      notify('Share created');
      setName('');
      setDescription('');
    } catch (err) {
      fail(err);
    }
    await reload();
    setBusy(false);
  };
  return (
    <Card title="Shares">
      {shares.length > 0 && <ul class="list">
        {shares.map((s) => (
          <li key={s.name}>
            <span class={'chip tone-' + (s.tone || 'sand')} aria-hidden="true"><Icon name="folder" /></span>
            <span class="grow">
              <span class="title">{s.name}</span>
              <span class="muted">{s.description}</span>
            </span>
          </li>
        ))}
      </ul>}
      <form class={'inline-form' + (shares.length === 0 ? ' first' : '')} onSubmit={submit}>
        <Field label="New share">
          <input value={name} required maxLength={48} placeholder="Name"
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="Description">
          <input value={description} placeholder="What goes in it"
            onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
        </Field>
        <button class="primary" type="submit" disabled={busy}><Icon name="plus" /> Create share</button>
      </form>
    </Card>
  );
}

export function Settings() {
  const { session, fail } = useConsole();
  const admin = session.user?.role === 'admin';
  const [sys, setSys] = useState<SystemReply | null>(null);
  const [https, setHttps] = useState(false);
  const users = useLoad(async () => (await api.getUsers()) ?? [], admin);
  const shares = useLoad(api.getShares, admin);

  useEffect(() => {
    api.getSystem().then(setSys, fail);
    // The HTTPS card is offered only where the NAS has an HTTPS listener.
    if (admin) api.getTlsProbe().then((p) => setHttps(p.fingerprint !== ''), () => {});
  }, [admin, fail]);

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
        {admin && https && <HttpsCard />}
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
            {!users.data ? <LoadState failed={users.error !== ''} text="The members could not be read." onRetry={() => void users.reload()} /> : (
              <ul class="list">
                {users.data.map((u: UserRow) => (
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
          {!shares.data ? (
            <Card title="Shares">
              <LoadState failed={shares.error !== ''} text="The shares could not be read." onRetry={() => void shares.reload()} />
            </Card>
          ) : <SharesCard shares={shares.data} reload={shares.reload} />}
        </div>
      )}
      {admin && <AlertSettingsCards />}
    </div>
  );
}

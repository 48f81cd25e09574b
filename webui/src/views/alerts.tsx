import { useCallback, useState } from 'preact/hooks';
import { useConsole } from '../context';
import { ackAlert, type Alert, type AlertsReply, getAlerts, openAlerts } from '../monitor';
import { href } from '../nav';
import { usePoll } from '../poll';
import { Icon } from '../ui/icons';
import { Badge, type BadgeTone, Card, Empty, Loading, PageHead } from '../ui/kit';

const TONE: Record<string, BadgeTone> = { critical: 'bad', warning: 'warn', info: 'info' };

const when = (t?: string) => (t ? new Date(t).toLocaleString() : '');

/** The alerts of the box, polled; null until the first reply. */
export function useAlerts(ms = 15000): [AlertsReply | null, () => Promise<void>] {
  const [reply, setReply] = useState<AlertsReply | null>(null);
  const load = useCallback(async () => setReply(await getAlerts()), []);
  usePoll(load, ms);
  return [reply, load];
}

/** The bell in the top bar: the number of open alerts, a link to the alerts page. */
export function AlertBell() {
  const [reply] = useAlerts();
  const n = reply?.open ?? 0;
  const label = n === 0 ? 'Alerts: none open' : `Alerts: ${n} open`;
  return (
    <a class={'bell' + (reply?.critical ? ' critical' : '')} href={href('alerts')} title={label} aria-label={label}
      data-testid="alert-bell">
      <Icon name="bell" />
      {n > 0 && <span class="bell-count" aria-hidden="true">{n}</span>}
    </a>
  );
}

/** Critical alerts for admins; for members, that the storage needs an admin. */
export function AlertBanner({ admin }: { admin: boolean }) {
  const [reply] = useAlerts();
  if (!reply) return null;
  if (!admin) {
    if (!reply.storageAttention) return null;
    return (
      <div class="banner warn" role="status" data-testid="storage-attention">
        <Icon name="storage" />
        <span>The storage of this NAS needs attention. Ask an admin to have a look.</span>
      </div>
    );
  }
  const critical = openAlerts(reply).filter((a) => a.severity === 'critical');
  if (critical.length === 0) return null;
  return (
    <div class="banner bad" role="alert" data-testid="critical-banner">
      <Icon name="shield" />
      <div class="grow">
        {critical.map((a) => <p key={a.id}>{a.message}</p>)}
      </div>
      <a class="button-link" href={href('alerts')}>Open alerts <Icon name="chevron" size={16} /></a>
    </div>
  );
}

function AlertRow({ a, onAck }: { a: Alert; onAck?: (a: Alert) => void }) {
  return (
    <li class="alert-row" data-testid="alert-row">
      <Badge tone={TONE[a.severity] ?? 'info'}>{a.severity}</Badge>
      <span class="grow">
        <span class="title">{a.message}</span>
        <span class="muted small">
          Since {when(a.firstSeen)}
          {a.cleared ? ` · cleared ${when(a.cleared)}` : ` · last seen ${when(a.lastSeen)}`}
          {a.ackBy && ` · acknowledged by ${a.ackBy}`}
        </span>
      </span>
      {onAck && !a.cleared && !a.ackBy && <button class="ghost" onClick={() => onAck(a)}>Acknowledge</button>}
    </li>
  );
}

export function Alerts() {
  const { fail, notify } = useConsole();
  const [reply, reload] = useAlerts(10000);
  const ack = async (a: Alert) => {
    try {
      await ackAlert(a.id);
      notify('Acknowledged');
      await reload();
    } catch (e) {
      fail(e);
    }
  };
  const open = openAlerts(reply);
  const cleared = (reply?.alerts ?? []).filter((a) => a.cleared);
  return (
    <div class="view alerts">
      <PageHead title="Alerts" sub="The NAS watches itself and tells you here, and at your webhooks (Settings)." />
      <Card title={`Open (${open.length})`}>
        {!reply ? <Loading /> : open.length === 0 ? <Empty>Nothing needs your attention.</Empty> : (
          <ul class="list">{open.map((a) => <AlertRow key={a.id} a={a} onAck={(x) => void ack(x)} />)}</ul>
        )}
      </Card>
      {cleared.length > 0 && (
        <Card title="Cleared">
          <ul class="list">{cleared.map((a) => <AlertRow key={a.id} a={a} />)}</ul>
        </Card>
      )}
    </div>
  );
}

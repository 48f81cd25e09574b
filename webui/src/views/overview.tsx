import { useEffect, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { bytes, MISSING, percent, rate, uptime } from '../format';
import { href } from '../nav';
import { usePoll } from '../poll';
import type { SystemReply } from '../types';
import { Icon } from '../ui/icons';
import { errorText } from '../api';
import { Badge, Card, Meter, PageHead, Spark, StaleMark } from '../ui/kit';

// The last few minutes of polls, kept while the page lives so the charts
// survive a trip to another view.
const HISTORY = 40;
let history = { cpu: [] as number[], mem: [] as number[], rx: [] as number[], tx: [] as number[] };
let lastSystem: SystemReply | null = null;
let lastReadAt: number | null = null;

function remember(s: SystemReply) {
  const push = (a: number[], v: number) => {
    a.push(Number.isFinite(v) ? v : 0);
    if (a.length > HISTORY) a.shift();
  };
  push(history.cpu, s.cpu);
  push(history.mem, percent(s.memUsed, s.memTotal));
  push(history.rx, s.netRx);
  push(history.tx, s.netTx);
}

/**
 * Fills the small charts from the agent's own history when the page opens,
 * so they do not start empty; later polls append as before.
 */
export function seedSparks(h: { t: number[]; cpu: (number | null)[]; memUsed: (number | null)[]; memTotal: number;
  netRx: (number | null)[]; netTx: (number | null)[] }) {
  if (history.cpu.length > 1 || h.t.length === 0) return;
  const from = Math.max(0, h.t.length - HISTORY);
  const take = (a: (number | null)[], f: (v: number) => number = (v) => v) =>
    a.slice(from).map((v) => (v === null ? 0 : f(v)));
  history.cpu = take(h.cpu);
  history.mem = take(h.memUsed, (v) => percent(v, h.memTotal));
  history.rx = take(h.netRx);
  history.tx = take(h.netTx);
}

export const serviceTone = (state: string) => (state === 'active' ? 'ok' : state === 'failed' ? 'bad' : 'idle');

export function Overview() {
  const { session } = useConsole();
  const [sys, setSys] = useState<SystemReply | null>(lastSystem);
  const [blockers, setBlockers] = useState<number | null>(null);
  const [staleError, setStaleError] = useState('');
  const admin = session.user?.role === 'admin';
  const offerInstaller = admin && session.platform === '';

  // Failed refreshes keep the last values on screen, marked as old; the next poll follows as usual.
  usePoll(async () => {
    let s: SystemReply;
    try {
      s = await api.getSystem();
    } catch (e) {
      setStaleError(errorText(e));
      return;
    }
    remember(s);
    lastSystem = s;
    lastReadAt = Date.now();
    setSys(s);
    setStaleError('');
  }, 3000);

  useEffect(() => {
    if (!offerInstaller) return;
    api.getInstaller().then((st) => setBlockers(st.report.blockersOpen), () => {});
  }, [offerInstaller]);

  const vol = sys?.volume;
  const used = vol ? vol.totalBytes - vol.freeBytes : undefined;
  const usedPct = vol ? percent(used!, vol.totalBytes) : 0;
  const memPct = sys ? percent(sys.memUsed, sys.memTotal) : 0;
  const readOnly = session.readOnly || vol?.readOnly === true;
  const temps = sys ? Object.entries(sys.temps ?? {}).sort(([a], [b]) => a.localeCompare(b)) : [];

  return (
    <div class="view overview">
      <PageHead title="Overview" sub={sys ? `${sys.model || 'NAS'} · up ${uptime(sys.uptimeSec)}` : 'Reading the NAS…'} />
      {sys && <StaleMark error={staleError} since={lastReadAt} />}
      <div class={'grid metrics' + (staleError && sys ? ' stale' : '')}>
        <Card title="Storage" class="span-2 volume-card">
          <div class="big-number">
            <span data-testid="volume-used">{bytes(used)}</span>
            <span class="of"> of {bytes(vol?.totalBytes)}</span>
          </div>
          <Meter value={usedPct} label="Space used" tone={usedPct >= 90 ? 'bad' : usedPct >= 75 ? 'warn' : undefined} />
          <p class="muted">
            {vol ? `${Math.round(usedPct)}% used · ${bytes(vol.freeBytes)} free` : MISSING}
            {readOnly && <> · <Badge tone="warn">Read only</Badge></>}
          </p>
        </Card>
        <Card title="CPU">
          <div class="big-number" data-testid="cpu">{sys ? `${Math.round(sys.cpu)}%` : MISSING}</div>
          <Spark values={history.cpu} max={100} label="CPU load, last minutes" />
        </Card>
        <Card title="Memory">
          <div class="big-number">{sys ? `${Math.round(memPct)}%` : MISSING}</div>
          <Spark values={history.mem} max={100} label="Memory in use, last minutes" />
          <p class="muted">{sys ? `${bytes(sys.memUsed)} of ${bytes(sys.memTotal)}` : MISSING}</p>
        </Card>
        <Card title="Network">
          <div class="net-rates">
            <span><span class="dot rx" aria-hidden="true" />↓ <span data-testid="net-rx">{rate(sys?.netRx)}</span></span>
            <span><span class="dot tx" aria-hidden="true" />↑ <span data-testid="net-tx">{rate(sys?.netTx)}</span></span>
          </div>
          <Spark values={history.rx} second={history.tx} label="Network receive and send rates, last minutes" />
        </Card>
        <Card title="Health">
          <dl class="facts">
            <div><dt>Up-time</dt><dd data-testid="uptime">{sys ? uptime(sys.uptimeSec) : MISSING}</dd></div>
            {temps.map(([k, v]) => (
              <div key={k}><dt>{k}</dt><dd>{Math.round(v)} °C</dd></div>
            ))}
          </dl>
        </Card>
        {offerInstaller && (
          <Card title="Install & safety" class="installer-card">
            <div class="big-number">{blockers === null ? MISSING : blockers}</div>
            <p class="muted">{blockers === 1 ? 'blocker open' : 'blockers open'}</p>
            <a class="button-link" href={href('installer')}>Open checks <Icon name="chevron" size={16} /></a>
          </Card>
        )}
      </div>
      <div class="grid two">
        <Card title="Shares">
          {sys && sys.shares.length === 0 && <p class="empty">No shares yet.</p>}
          <ul class="list shares-list">
            {(sys?.shares ?? []).map((s) => (
              <li key={s.name}>
                <a class="row-link" href={href('files', s.name)}>
                  <span class={'chip tone-' + (s.tone || 'sand')} aria-hidden="true"><Icon name="folder" /></span>
                  <span class="grow">
                    <span class="title">{s.name}</span>
                    <span class="muted">SMB · {s.items} files · {bytes(s.bytes)}</span>
                  </span>
                  <span class="muted small">{s.access === 'rw' && !readOnly ? 'Read & write' : 'Read only'}</span>
                </a>
              </li>
            ))}
          </ul>
        </Card>
        <Card title="Services">
          <ul class="list services">
            {(sys?.services ?? []).map((s) => (
              <li key={s.id}>
                <span class="grow title">{s.label}</span>
                <Badge tone={serviceTone(s.state)}>{s.state}</Badge>
              </li>
            ))}
          </ul>
        </Card>
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import * as api from '../api';
import { useConsole } from '../context';
import { percent } from '../format';
import { usePoll } from '../poll';
import type { AppAction, AppsReply, AppView } from '../types';
import { Icon } from '../ui/icons';
import { Badge, Card, Empty, Loading, Meter, PageHead, revealWhenStacked } from '../ui/kit';

const DONE: Record<AppAction, string> = {
  install: ' installed and started',
  start: ' started',
  stop: ' stopped',
  restart: ' restarted',
  update: ' updated',
  remove: ' removed',
};

export const openURL = (port: number) => `${location.protocol}//${location.hostname}:${port}/`;

function status(a: AppView): { tone: 'ok' | 'idle' | 'info'; text: string } {
  if (!a.installed) return { tone: 'info', text: 'Not installed' };
  return a.installed.status === 'running' ? { tone: 'ok', text: 'Running' } : { tone: 'idle', text: 'Stopped' };
}

function AppDetails({ app }: { app: AppView }) {
  const { fail } = useConsole();
  const [lines, setLines] = useState<string[] | null>(null);
  const installed = app.installed !== undefined;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => revealWhenStacked(box.current), [app.id]);
  useEffect(() => {
    setLines(null);
    if (!installed) return;
    api.appLogs(app.id).then((r) => setLines(r.lines ?? []), (e) => {
      setLines([]);
      fail(e);
    });
  }, [app.id, installed, fail]);

  return (
    <div ref={box} class="app-details"><Card title={`${app.name} details`}>
      <dl class="facts">
        <div><dt>Image</dt><dd class="mono break">{app.image}:{app.installed?.version ?? app.version}</dd></div>
        <div><dt>CPU</dt><dd>{app.stats ? `${app.stats.cpu.toFixed(1)}%` : '–'}</dd></div>
        <div><dt>Memory</dt><dd>{app.stats ? `${Math.round(app.stats.memMB)} MB of ${app.memMB} MB` : `up to ${app.memMB} MB`}</dd></div>
        {app.port > 0 && <div><dt>Port</dt><dd>{app.port}</dd></div>}
        {app.hostNet && <div><dt>Network</dt><dd>Host network</dd></div>}
      </dl>
      <h3>Folders</h3>
      <ul class="mounts">
        {(app.mounts ?? []).map((m) => (
          <li key={m.path} class="mono small">
            {m.share || 'app data'} → {m.path}{m.ro ? ' (read-only)' : ''}
          </li>
        ))}
      </ul>
      <h3>Recent log lines</h3>
      {!installed ? <p class="muted">Not installed.</p> : lines === null ? <Loading /> : lines.length === 0
        ? <p class="muted">No log lines yet.</p>
        : <pre class="logs" tabIndex={0} aria-label={`Log of ${app.name}`}>{lines.join('\n')}</pre>}
    </Card></div>
  );
}

export function Apps() {
  const { notify, fail, confirm } = useConsole();
  const [data, setData] = useState<AppsReply | null>(null);
  const [tab, setTab] = useState<'installed' | 'all'>('installed');
  const [category, setCategory] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  usePoll(async () => {
    try {
      setData(await api.getApps());
    } catch (e) {
      fail(e);
    }
  }, 5000);

  if (!data) return <div class="view"><PageHead title="Apps" /><Loading /></div>;

  if (!data.available) {
    return (
      <div class="view apps">
        <PageHead title="Apps" />
        <p class="banner info">{data.unavailableReason} Files, users and backups all work.</p>
      </div>
    );
  }

  const apps = data.apps ?? [];
  const installedCount = apps.filter((a) => a.installed).length;
  const categories = Array.from(new Set(apps.map((a) => a.category)));
  const shown = apps.filter((a) => (tab === 'all' || a.installed) && (category === '' || a.category === category));
  const b = data.budget;
  const pool = Math.max(b.totalMB - b.reserveMB, 0);
  const sel = apps.find((a) => a.id === selected) ?? null;

  // The tabs follow the arrow keys, Home and End, and the focus moves with the choice.
  const onTabKey = (e: KeyboardEvent) => {
    const order = ['installed', 'all'] as const;
    const i = order.indexOf(tab);
    const next = e.key === 'ArrowRight' ? order[(i + 1) % 2] : e.key === 'ArrowLeft' ? order[(i + 1) % 2]
      : e.key === 'Home' ? order[0] : e.key === 'End' ? order[1] : null;
    if (!next) return;
    e.preventDefault();
    setTab(next);
    document.getElementById(next === 'all' ? 'tab-all' : 'tab-installed')?.focus();
  };

  const run = async (a: AppView, action: AppAction) => {
    if (action === 'remove') {
      const ok = await confirm({
        text: `Remove ${a.name}? Its settings stay on the NAS, so reinstalling picks up where you left off.`,
        okLabel: 'Remove', danger: true,
      });
      if (!ok) return;
    }
    setBusy(a.id);
    try {
      setData(await api.appAction(a.id, action));
      notify(a.name + DONE[action]);
    } catch (e) {
      fail(e);
    }
    setBusy(null);
  };

  return (
    <div class="view apps">
      <PageHead title="Apps" sub="Self-hosted apps that run on the NAS" />
      <Card title="Memory budget" class="budget">
        <Meter value={percent(b.appsMB, pool)} label="Memory given to apps" tone={b.freeMB < 64 ? 'warn' : undefined} />
        <p class="muted">
          {b.appsMB} MB of {pool} MB in use by apps · <strong>{b.freeMB} MB free</strong> · {b.reserveMB} MB kept for the system
        </p>
      </Card>
      <div class="toolbar">
        <div class="tabs" role="tablist" aria-label="Apps" onKeyDown={onTabKey}>
          <button role="tab" id="tab-installed" aria-selected={tab === 'installed'} aria-controls="app-list"
            tabIndex={tab === 'installed' ? 0 : -1} class={tab === 'installed' ? 'on' : ''}
            onClick={() => setTab('installed')}>Installed <span class="count">{installedCount}</span></button>
          <button role="tab" id="tab-all" aria-selected={tab === 'all'} aria-controls="app-list"
            tabIndex={tab === 'all' ? 0 : -1} class={tab === 'all' ? 'on' : ''}
            onClick={() => setTab('all')}>All apps <span class="count">{apps.length}</span></button>
        </div>
        <div class="chips" role="group" aria-label="Category">
          {['', ...categories].map((c) => (
            <button key={c || 'all'} class={'chip-btn' + (category === c ? ' on' : '')} aria-pressed={category === c}
              onClick={() => setCategory(c)}>{c || 'All'}</button>
          ))}
        </div>
      </div>
      <div class={'apps-layout' + (sel ? ' with-details' : '')}>
        <div class="grid app-grid" id="app-list" role="tabpanel" aria-labelledby={tab === 'all' ? 'tab-all' : 'tab-installed'}>
          {shown.length === 0 && <Empty>{tab === 'installed' ? 'No apps installed yet. Look under All apps.' : 'No apps in this category.'}</Empty>}
          {shown.map((a) => {
            const st = status(a);
            const running = a.installed?.status === 'running';
            const fits = a.memMB <= b.freeMB;
            const working = busy === a.id;
            return (
              <article key={a.id} class={'app-card card' + (selected === a.id ? ' selected' : '')}>
                <button class="app-head" aria-expanded={selected === a.id}
                  onClick={() => setSelected(selected === a.id ? null : a.id)}>
                  <span class={'chip big tone-' + a.tone} aria-hidden="true"><Icon name={a.icon} size={22} /></span>
                  <span class="grow">
                    <span class="title">{a.name}</span>
                    <span class="muted small">{a.category} · {a.memMB} MB</span>
                  </span>
                  <Badge tone={st.tone}>{st.text}</Badge>
                </button>
                <p class="summary">{a.summary}</p>
                <div class="row-actions">
                  {working && <span class="muted small">Working…</span>}
                  {!a.installed && (fits
                    ? <button class="primary" disabled={busy !== null} onClick={() => void run(a, 'install')}>Install</button>
                    : <span class="muted small">Needs {a.memMB} MB, {b.freeMB} MB free</span>)}
                  {running && a.port > 0 && (
                    <a class="button-link ghost" href={openURL(a.port)} target="_blank" rel="noopener noreferrer">
                      <Icon name="external" /> Open
                    </a>
                  )}
                  {a.installed && !running && (fits
                    ? (
                      <button class="ghost" disabled={busy !== null} onClick={() => void run(a, 'start')}>
                        <Icon name="play" /> Start
                      </button>
                    )
                    : <span class="muted small">Needs {a.memMB} MB, {b.freeMB} MB free</span>)}
                  {running && (
                    <>
                      <button class="ghost" disabled={busy !== null} onClick={() => void run(a, 'stop')}><Icon name="stop" /> Stop</button>
                      <button class="ghost" disabled={busy !== null} onClick={() => void run(a, 'restart')}>
                        <Icon name="refresh" /> Restart
                      </button>
                    </>
                  )}
                  {a.installed?.latest && (
                    <button class="ghost" disabled={busy !== null} onClick={() => void run(a, 'update')}>
                      Update {a.installed.latest}
                    </button>
                  )}
                  {a.installed && (
                    <button class="ghost danger" disabled={busy !== null} onClick={() => void run(a, 'remove')}>
                      <Icon name="trash" /> Remove
                    </button>
                  )}
                </div>
              </article>
            );
          })}
        </div>
        {sel && <AppDetails app={sel} />}
      </div>
    </div>
  );
}

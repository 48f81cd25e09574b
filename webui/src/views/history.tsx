import { useState } from 'preact/hooks';
import { bytes, rate } from '../format';
import { getHistory, type History as HistoryData } from '../monitor';
import { usePoll } from '../poll';
import { TimeChart } from '../ui/chart';
import { Card } from '../ui/kit';

const COLORS = ['#6b5bd2', '#d2795b', '#3f9d7a', '#c79a2b', '#4b86c4', '#b45b9a'];

const pct = (v: number | null) => (v === null ? '–' : `${Math.round(v)}%`);
const deg = (v: number | null) => (v === null ? '–' : `${Math.round(v)} °C`);

/** CPU, memory, network and temperature over the last hour or day, from the agent's own history. */
export function HistoryCharts({ onData }: { onData?: (h: HistoryData) => void }) {
  const [range, setRange] = useState<'1h' | '24h'>('1h');
  const [h, setH] = useState<HistoryData | null>(null);

  usePoll(async () => {
    const next = await getHistory(range);
    setH(next);
    if (range === '1h') onData?.(next);
  }, range === '1h' ? 10000 : 60000, true, range);

  const action = (
    <div class="segmented" role="group" aria-label="Chart range">
      {(['1h', '24h'] as const).map((r) => (
        <button key={r} class={r === range ? 'active' : 'ghost'} aria-pressed={r === range} onClick={() => setRange(r)}>
          {r === '1h' ? 'Last hour' : 'Last day'}
        </button>
      ))}
    </div>
  );
  const memPct = h ? h.memUsed.map((v) => (v === null || !h.memTotal ? null : (100 * v) / h.memTotal)) : [];
  const temps = h ? Object.entries(h.temps) : [];
  const span = range === '1h' ? 3600 : 86400;

  return (
    <Card title="History" action={action} class="history-card">
      {!h ? <p class="muted">Reading the history…</p> : h.t.length === 0 ? (
        <p class="empty">The NAS has not recorded anything yet.</p>
      ) : (
        <div class="grid two charts" data-testid="history-charts">
          <div><h3>CPU</h3>
            <TimeChart span={span} t={h.t} series={[{ label: 'CPU', values: h.cpu, color: COLORS[0] }]} unit={pct} max={100} label="CPU load" /></div>
          <div><h3>Memory</h3>
            <TimeChart span={span} t={h.t} series={[{ label: 'Memory', values: memPct, color: COLORS[1] }]} unit={pct} max={100}
              label={`Memory in use of ${bytes(h.memTotal)}`} /></div>
          <div><h3>Network</h3>
            <TimeChart span={span} t={h.t} unit={(v) => (v === null ? '–' : rate(v))} label="Network receive and send rates"
              series={[{ label: 'In', values: h.netRx, color: COLORS[2] }, { label: 'Out', values: h.netTx, color: COLORS[3] }]} /></div>
          <div><h3>Temperature</h3>
            <TimeChart span={span} t={h.t} unit={deg} label="Temperatures"
              series={temps.map(([name, values], i) => ({ label: name, values, color: COLORS[i % COLORS.length] }))} /></div>
        </div>
      )}
    </Card>
  );
}

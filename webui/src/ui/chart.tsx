import { useEffect, useRef } from 'preact/hooks';
import type uPlot from 'uplot';

// uPlot loads with the first chart, so the overview's first paint does not wait for it.
let loading: Promise<typeof uPlot> | null = null;
const loadUPlot = () => (loading ??= Promise.all([import('uplot'), import('uplot/dist/uPlot.min.css')]).then(([m]) => m.default));

export interface ChartSeries {
  label: string;
  values: (number | null)[];
  color: string;
}

/**
 * A time chart over unix seconds; the legend shows each series' value at
 * the point under the pointer.
 */
export function TimeChart({ t, series, unit, label, max, span }: {
  t: number[]; series: ChartSeries[]; unit: (v: number | null) => string; label: string; max?: number;
  /** Seconds the x axis covers, ending at the newest point. */
  span: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const shape = series.map((s) => s.label).join('|');

  const data = useRef<uPlot.AlignedData>([]);
  data.current = [t, ...series.map((s) => s.values)] as uPlot.AlignedData;

  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    let gone = false;
    const opts: uPlot.Options = {
      width: Math.max(el.clientWidth, 240),
      height: 160,
      cursor: { drag: { x: false, y: false } },
      scales: {
        x: {
          time: true,
          range: () => {
            const ts = data.current[0] as number[];
            const hi = ts.length ? ts[ts.length - 1] : Date.now() / 1000;
            return [hi - span, hi];
          },
        },
        y: max === undefined ? { range: (_u, _min, hi) => [0, hi > 0 ? hi * 1.1 : 1] } : { range: [0, max] } },
      axes: [{}, { values: (_u, splits) => splits.map((v) => unit(v)), size: 64 }],
      series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.color, width: 1.5, value: (_u: uPlot, v: number | null) => unit(v) }))],
    };
    void loadUPlot().then((UPlot) => {
      if (!gone) plot.current = new UPlot(opts, data.current, el);
    });
    const onResize = () => plot.current?.setSize({ width: Math.max(el.clientWidth, 240), height: 160 });
    addEventListener('resize', onResize);
    return () => {
      gone = true;
      removeEventListener('resize', onResize);
      plot.current?.destroy();
      plot.current = null;
    };
    // A new set of series builds a new chart; new data only redraws it.
  }, [shape, max, span]);

  useEffect(() => {
    plot.current?.setData(data.current);
  }, [t, series]);

  return <div class="time-chart" ref={box} role="img" aria-label={label} />;
}

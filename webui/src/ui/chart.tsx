import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

export interface ChartSeries {
  label: string;
  values: (number | null)[];
  color: string;
}

/**
 * A time chart over unix seconds; the legend shows each series' value at
 * the point under the pointer.
 */
export function TimeChart({ t, series, unit, label, max }: {
  t: number[]; series: ChartSeries[]; unit: (v: number | null) => string; label: string; max?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const shape = series.map((s) => s.label).join('|');

  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const opts: uPlot.Options = {
      width: Math.max(el.clientWidth, 240),
      height: 160,
      cursor: { drag: { x: false, y: false } },
      scales: { y: max === undefined ? { range: (_u, _min, hi) => [0, hi > 0 ? hi * 1.1 : 1] } : { range: [0, max] } },
      axes: [{}, { values: (_u, splits) => splits.map((v) => unit(v)), size: 64 }],
      series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.color, width: 1.5, value: (_u: uPlot, v: number | null) => unit(v) }))],
    };
    plot.current = new uPlot(opts, [t, ...series.map((s) => s.values)] as uPlot.AlignedData, el);
    const onResize = () => plot.current?.setSize({ width: Math.max(el.clientWidth, 240), height: 160 });
    addEventListener('resize', onResize);
    return () => {
      removeEventListener('resize', onResize);
      plot.current?.destroy();
      plot.current = null;
    };
    // A new set of series builds a new chart; new data only redraws it.
  }, [shape, max]);

  useEffect(() => {
    plot.current?.setData([t, ...series.map((s) => s.values)] as uPlot.AlignedData);
  }, [t, series]);

  return <div class="time-chart" ref={box} role="img" aria-label={label} />;
}

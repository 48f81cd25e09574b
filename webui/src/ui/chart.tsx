import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { chartSummary, clock, linePath, localOffset, nearestIndex, scale, timeTicks, valueTicks } from './chart_scale';

export interface ChartSeries {
  label: string;
  values: (number | null)[];
  color: string;
}

const HEIGHT = 160;
const PAD = { left: 64, right: 10, top: 8, bottom: 22 };

/**
 * A time chart over unix seconds in SVG. The legend shows each series' value
 * at the point under the pointer, or, with the keyboard, at the point the
 * arrow keys move to; otherwise at the newest point. A hidden summary gives
 * the latest and highest values as the chart's text alternative.
 */
export function TimeChart({ t, series, unit, label, max, span }: {
  t: number[]; series: ChartSeries[]; unit: (v: number | null) => string; label: string; max?: number;
  /** Seconds the x axis covers, ending at the newest point. */
  span: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [at, setAt] = useState(-1);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const measure = () => setWidth(Math.max(el.clientWidth, 240));
    measure();
    if (typeof ResizeObserver === 'undefined') {
      addEventListener('resize', measure);
      return () => removeEventListener('resize', measure);
    }
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const hi = t.length ? t[t.length - 1] : Math.floor(Date.now() / 1000);
  const lo = hi - span;
  const offset = localOffset(hi);
  const x0 = PAD.left;
  const x1 = Math.max(width - PAD.right, x0 + 1);
  const y0 = HEIGHT - PAD.bottom;
  const y1 = PAD.top;
  const yTicks = valueTicks(series.map((s) => s.values), max);
  const top = yTicks[yTicks.length - 1];
  const xOf = (v: number) => scale(v, lo, hi, x0, x1);
  const yOf = (v: number) => scale(Math.min(Math.max(v, 0), top), 0, top, y0, y1);
  const xs = t.map(xOf);

  const shown = at >= 0 && at < t.length ? at : t.length - 1;
  const pointing = at >= 0 && at < t.length;

  const onMove = (e: PointerEvent) => {
    const r = (e.currentTarget as SVGSVGElement).getBoundingClientRect();
    const px = ((e.clientX - r.left) / Math.max(r.width, 1)) * width;
    setAt(nearestIndex(t, scale(px, x0, x1, lo, hi)));
  };
  const onKey = (e: KeyboardEvent) => {
    if (t.length === 0) return;
    const from = pointing ? at : t.length - 1;
    const step = e.shiftKey ? 10 : 1;
    const to = e.key === 'ArrowLeft' ? from - step : e.key === 'ArrowRight' ? from + step
      : e.key === 'Home' ? 0 : e.key === 'End' ? t.length - 1 : e.key === 'Escape' ? -1 : null;
    if (to === null) return;
    e.preventDefault();
    setAt(to < 0 && e.key === 'Escape' ? -1 : Math.min(Math.max(to, 0), t.length - 1));
  };

  return (
    <div class="time-chart" ref={box} role="group" aria-label={label} tabIndex={0} onKeyDown={onKey}
      onFocus={() => setAt((a) => (a >= 0 ? a : t.length - 1))} onBlur={() => setAt(-1)}>
      {width > 0 && (
        <svg class="time-chart-plot" width={width} height={HEIGHT} aria-hidden="true"
          onPointerMove={onMove} onPointerLeave={() => setAt(-1)}>
          {yTicks.map((v) => (
            <g key={'y' + v} class="tick">
              <line x1={x0} x2={x1} y1={yOf(v)} y2={yOf(v)} />
              <text x={x0 - 6} y={yOf(v)} text-anchor="end" dominant-baseline="middle">{unit(v)}</text>
            </g>
          ))}
          {timeTicks(lo, hi, Math.floor((x1 - x0) / 64), offset).map((v) => (
            <text key={'x' + v} class="tick" x={xOf(v)} y={HEIGHT - 6}
              text-anchor={xOf(v) > x1 - 16 ? 'end' : xOf(v) < x0 + 16 ? 'start' : 'middle'}>{clock(v, offset)}</text>
          ))}
          {series.map((s) => (
            <path key={s.label} class="line" stroke={s.color} d={linePath(xs, s.values.map((v) => (v === null ? null : yOf(v))))} />
          ))}
          {pointing && (
            <g class="cursor">
              <line x1={xs[shown]} x2={xs[shown]} y1={y1} y2={y0} />
              {series.map((s) => {
                const v = s.values[shown];
                return v === null || v === undefined ? null : <circle key={s.label} cx={xs[shown]} cy={yOf(v)} r={3} fill={s.color} />;
              })}
            </g>
          )}
          {series.length === 0 && <text class="tick" x={(x0 + x1) / 2} y={(y0 + y1) / 2} text-anchor="middle">No readings</text>}
        </svg>
      )}
      <div class="time-chart-legend" aria-live={pointing ? 'polite' : 'off'} data-testid="chart-legend">
        {shown >= 0 && <time dateTime={new Date(t[shown] * 1000).toISOString()}>{clock(t[shown], offset, true)}</time>}
        {series.map((s) => (
          <span key={s.label} class="item">
            <i class="swatch" style={{ background: s.color }} aria-hidden="true" />
            {s.label} <b>{unit(shown >= 0 ? s.values[shown] ?? null : null)}</b>
          </span>
        ))}
      </div>
      <p class="sr-only">{chartSummary(series, unit)} The arrow keys move through the times, Home and End go to either end.</p>
    </div>
  );
}

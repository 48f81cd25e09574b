// The arithmetic of the time charts, kept free of the DOM so it can be tested
// on its own: ticks, scales, the point nearest the pointer and the lines.

/** Maps a value of [d0, d1] onto [r0, r1]; a zero-width domain maps to r0. */
export function scale(v: number, d0: number, d1: number, r0: number, r1: number): number {
  return d1 === d0 ? r0 : r0 + ((v - d0) / (d1 - d0)) * (r1 - r0);
}

/** The step of about `span / count` that reads well: 1, 2, 2.5 or 5 times a power of ten. */
export function niceStep(span: number, count: number): number {
  if (!(span > 0) || count < 1) return 1;
  const raw = span / count;
  const pow = 10 ** Math.floor(Math.log10(raw));
  const f = raw / pow;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10) * pow;
}

/**
 * The y ticks from 0: evenly spaced up to a fixed `max`, or up to the first
 * nice value at or above the largest value. Without any value above 0 the
 * axis runs from 0 to 1, so empty charts and charts of zeros still show one.
 */
export function valueTicks(values: (number | null)[][], max: number | undefined, count = 4): number[] {
  let top = max ?? 0;
  if (max === undefined) for (const vs of values) for (const v of vs) if (v !== null && Number.isFinite(v) && v > top) top = v;
  if (!(top > 0)) top = 1;
  const step = niceStep(top, count);
  const n = max === undefined ? Math.ceil(top / step - 1e-9) : Math.floor(top / step + 1e-9);
  const ticks: number[] = [];
  for (let i = 0; i <= n; i++) ticks.push(+(i * step).toPrecision(12));
  if (max !== undefined && ticks[ticks.length - 1] < max) ticks.push(max);
  return ticks;
}

// Steps of the time axis in seconds, each a whole number of minutes, hours or days.
const TIME_STEPS = [60, 120, 300, 600, 900, 1200, 1800, 3600, 7200, 10800, 14400, 21600, 28800, 43200, 86400];

/**
 * Time ticks within [lo, hi] (unix seconds) at the smallest readable step that
 * gives at most `most` of them, on whole multiples of the step in the local
 * time `offset` seconds east of UTC (so 3-hourly ticks fall on 00:00, 03:00, ...).
 */
export function timeTicks(lo: number, hi: number, most: number, offset = 0): number[] {
  if (!(hi > lo)) return [];
  const step = TIME_STEPS.find((s) => Math.floor((hi - lo) / s) + 1 <= Math.max(most, 1)) ?? TIME_STEPS[TIME_STEPS.length - 1];
  const ticks: number[] = [];
  for (let t = Math.ceil((lo + offset) / step) * step - offset; t <= hi; t += step) ticks.push(t);
  return ticks;
}

/** Local clock time of a unix second, "HH:MM" or with seconds "HH:MM:SS". */
export function clock(t: number, offset = 0, seconds = false): string {
  const d = new Date((t + offset) * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}${seconds ? ':' + two(d.getUTCSeconds()) : ''}`;
}

/** Seconds east of UTC of the browser's time zone at a unix second. */
export const localOffset = (t: number) => -new Date(t * 1000).getTimezoneOffset() * 60;

/** The index of the time nearest `x` in the ascending `t`, or -1 when there is none. */
export function nearestIndex(t: number[], x: number): number {
  if (t.length === 0 || !Number.isFinite(x)) return -1;
  let lo = 0;
  let hi = t.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (t[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && x - t[lo - 1] <= t[lo] - x ? lo - 1 : lo;
}

/**
 * An SVG path through the points of one series, broken where a value is
 * missing. A lone point between gaps becomes a zero-length segment, which a
 * round line cap draws as a dot.
 */
export function linePath(xs: number[], ys: (number | null)[]): string {
  let d = '';
  let open = false;
  for (let i = 0; i < xs.length; i++) {
    const y = ys[i];
    if (y === null || y === undefined || !Number.isFinite(y)) {
      open = false;
      continue;
    }
    const p = `${xs[i].toFixed(1)},${y.toFixed(1)}`;
    const lone = !open && (i + 1 >= xs.length || ys[i + 1] === null || ys[i + 1] === undefined);
    d += open ? `L${p}` : lone ? `M${p}h0` : `M${p}`;
    open = true;
  }
  return d;
}

/** The text alternative of a chart: the newest and highest value of every series, a sentence each. */
export function chartSummary(series: { label: string; values: (number | null)[] }[], unit: (v: number | null) => string): string {
  if (series.length === 0) return 'No readings.';
  return series.map((s) => {
    let last: number | null = null;
    let peak: number | null = null;
    for (const v of s.values) {
      if (v === null) continue;
      last = v;
      if (peak === null || v > peak) peak = v;
    }
    return last === null ? `${s.label}: no readings.` : `${s.label}: now ${unit(last)}, highest ${unit(peak)}.`;
  }).join(' ');
}

import { describe, expect, it } from 'vitest';
import { chartSummary, clock, linePath, nearestIndex, niceStep, scale, timeTicks, valueTicks } from './chart_scale';

const H = 3600;
const at = (iso: string) => Date.parse(iso) / 1000;

describe('time ticks', () => {
  it.each([
    // an hour, room for 8 ticks: every 10 minutes on the round ten
    ['hour, 8', at('2026-12-21T13:04:30Z'), at('2026-12-21T14:04:30Z'), 8, 0,
      ['13:10', '13:20', '13:30', '13:40', '13:50', '14:00']],
    // the same hour in a narrow chart: every 20 minutes
    ['hour, 4', at('2026-12-21T13:04:30Z'), at('2026-12-21T14:04:30Z'), 4, 0, ['13:20', '13:40', '14:00']],
    // a day: every 4 hours on local round hours, here an hour east of UTC; 3-hourly would give 9
    ['day, 8, +1h', at('2026-12-20T14:00:00Z'), at('2026-12-21T14:00:00Z'), 8, H,
      ['16:00', '20:00', '00:00', '04:00', '08:00', '12:00']],
    // a half-hour offset keeps ticks on that zone's round hours
    ['day, 4, +5:30', at('2026-12-20T14:00:00Z'), at('2026-12-21T14:00:00Z'), 4, 5.5 * H, ['00:00', '08:00', '16:00']],
    ['no span', 100, 100, 8, 0, []],
  ])('%s', (_name, lo, hi, most, offset, want) => {
    const ticks = timeTicks(lo, hi, most, offset);
    expect(ticks.map((t) => clock(t, offset))).toEqual(want);
    expect(ticks.length).toBeLessThanOrEqual(Math.max(most, 1));
    for (const t of ticks) expect(t >= lo && t <= hi).toBe(true);
  });

  it('a clock with seconds reads the local time', () => {
    expect(clock(at('2026-12-21T23:59:07Z'), 2 * H, true)).toBe('01:59:07');
  });
});

describe('value ticks', () => {
  it.each([
    ['percent with a fixed top', [[12, 40]], 100, [0, 25, 50, 75, 100]],
    ['rates up to the next nice value', [[0, 1_234_000, null], [800_000]], undefined, [0, 500_000, 1_000_000, 1_500_000]],
    ['a top that is already nice', [[2, 8]], undefined, [0, 2, 4, 6, 8]],
    ['small fractions', [[0.03]], undefined, [0, 0.01, 0.02, 0.03]],
    ['only gaps', [[null, null]], undefined, [0, 0.25, 0.5, 0.75, 1]],
    ['no series at all', [], undefined, [0, 0.25, 0.5, 0.75, 1]],
    ['a fixed top off the steps', [[5]], 90, [0, 25, 50, 75, 90]],
  ])('%s', (_name, values, max, want) => {
    expect(valueTicks(values as (number | null)[][], max)).toEqual(want);
  });

  it.each([[100, 4, 25], [7, 4, 2], [0.9, 4, 0.25], [3000, 3, 1000], [0, 4, 1]])('niceStep(%s, %s) = %s', (span, n, want) => {
    expect(niceStep(span, n)).toBe(want);
  });
});

describe('scales and the hovered point', () => {
  it.each([
    [50, 0, 100, 64, 264, 164],
    [0, 0, 100, 138, 8, 138], // y grows downwards
    [100, 0, 100, 138, 8, 8],
    [5, 5, 5, 10, 20, 10],
  ])('scale(%s, [%s, %s] -> [%s, %s]) = %s', (v, d0, d1, r0, r1, want) => {
    expect(scale(v, d0, d1, r0, r1)).toBe(want);
  });

  const t = [100, 110, 120, 150];
  it.each([
    [t, 0, 0], [t, 104, 0], [t, 105, 0], [t, 106, 1], [t, 134, 2], [t, 136, 3], [t, 999, 3],
    [[], 100, -1], [[7], 1e9, 0], [t, Number.NaN, -1],
  ])('nearestIndex(%j, %s) = %s', (ts, x, want) => {
    expect(nearestIndex(ts, x)).toBe(want);
  });
});

describe('line paths', () => {
  it.each([
    ['a whole line', [0, 10, 20], [5, 6, 7], 'M0.0,5.0L10.0,6.0L20.0,7.0'],
    ['broken at a gap', [0, 10, 20, 30], [5, null, 7, 8], 'M0.0,5.0h0M20.0,7.0L30.0,8.0'],
    ['a lone point between gaps', [0, 10, 20], [null, 6, null], 'M10.0,6.0h0'],
    ['only gaps', [0, 10], [null, null], ''],
    ['empty', [], [], ''],
  ])('%s', (_name, xs, ys, want) => {
    expect(linePath(xs as number[], ys as (number | null)[])).toBe(want);
  });
});

describe('the text alternative', () => {
  const pct = (v: number | null) => (v === null ? '–' : `${v}%`);
  it.each([
    ['newest and highest, gaps skipped', [{ label: 'CPU', values: [10, 70, 30, null] }], 'CPU: now 30%, highest 70%.'],
    ['one sentence a series', [{ label: 'In', values: [1] }, { label: 'Out', values: [null, null] }],
      'In: now 1%, highest 1%. Out: no readings.'],
    ['no series', [], 'No readings.'],
  ])('%s', (_name, series, want) => {
    expect(chartSummary(series, pct)).toBe(want);
  });
});

import { describe, expect, it } from 'vitest';
import {
  fillBuckets,
  formatBytes,
  formatCount,
  formatEventTime,
  formatPercent,
  formatUptime,
  localMidnight,
  maskId,
  ratioPercent,
} from './format';

describe('formatting', () => {
  it.each([
    [0, '0 秒'],
    [59_999, '59 秒'],
    [61_000, '1 分 1 秒'],
    [3_600_000 * 5 + 12 * 60_000, '5 小时 12 分'],
    [86_400_000 * 3 + 3_600_000 * 4 + 5_000, '3 天 4 小时'],
    [-1, '—'],
    [Number.NaN, '—'],
  ])('uptime %d ms', (ms, want) => expect(formatUptime(ms)).toBe(want));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [182 * 2 ** 20, '182 MB'],
    [9.4 * 2 ** 30, '9.4 GB'],
    [-5, '—'],
  ])('bytes %d', (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [12.345, '12.3%'],
    [0, '0.0%'],
    [99.96, '100.0%'],
    [Number.POSITIVE_INFINITY, '—'],
  ])('percent %d', (v, want) => expect(formatPercent(v)).toBe(want));

  it('ratio and counts', () => {
    expect(ratioPercent(1, 4)).toBe(25);
    expect(ratioPercent(5, 0)).toBe(0);
    expect(ratioPercent(9, 4)).toBe(100);
    expect(formatCount(1234567)).toBe('1,234,567');
    expect(formatCount(999)).toBe('999');
  });

  it('shows the date only for rows of other days', () => {
    const now = new Date(2025, 5, 10, 15, 0, 0);
    expect(formatEventTime(new Date(2025, 5, 10, 9, 5, 7).getTime(), now)).toBe('09:05:07');
    expect(formatEventTime(new Date(2025, 5, 9, 23, 59, 59).getTime(), now)).toBe('06-09 23:59:59');
  });

  it('local midnight is the start of the local day', () => {
    const m = localMidnight(new Date(2025, 0, 31, 23, 59));
    expect(new Date(m)).toEqual(new Date(2025, 0, 31, 0, 0, 0, 0));
  });

  it.each([
    ['123456789', '123***789'],
    ['123456', '****'],
    ['', '****'],
    ['机器人一二三四', '机器人***二三四'],
  ])('mask %s', (id, want) => expect(maskId(id)).toBe(want));
});

describe('fillBuckets', () => {
  const h = 3_600_000;
  const b = (ts: number, n: number) => ({ ts, events_in: n, replies_out: 0, errors: 0 });

  it('fills the hours without rows with zeros, in order', () => {
    const out = fillBuckets([b(2 * h, 5), b(4 * h, 1)], 1 * h + 10, 4 * h + 5, h);
    expect(out.map((x) => [x.ts / h, x.events_in])).toEqual([
      [1, 0],
      [2, 5],
      [3, 0],
      [4, 1],
    ]);
  });

  it('keeps buckets the window did not expect and raises tiny buckets to a minute', () => {
    const out = fillBuckets([b(10 * h, 2)], 0, 2 * h, h);
    expect(out.at(-1)).toEqual(b(10 * h, 2));
    expect(fillBuckets([], 0, 120_000, 1000)).toHaveLength(3);
  });
});

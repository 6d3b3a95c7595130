import { describe, expect, it } from 'vitest';
import { inFlightText, parseInFlight } from './inflight';

describe('the in-flight bound', () => {
  const refused = { ok: false, error: '须为 1-1,000,000 的整数（0 或留空为默认）' };
  it.each([
    ['', { ok: true, value: 0 }],
    [' 0 ', { ok: true, value: 0 }],
    ['1', { ok: true, value: 1 }],
    ['64', { ok: true, value: 64 }],
    ['1000000', { ok: true, value: 1_000_000 }],
    ['1000001', refused],
    ['-1', refused],
    ['1.5', refused],
    ['1e3', refused],
    ['64 个', refused],
    ['０x10', refused],
  ])('reads %j', (text, want) => {
    expect(parseInFlight(text)).toEqual(want);
  });

  it.each([
    [{ in_flight: 4096, in_flight_is_default: true }, '在途发送上限 4,096（默认）'],
    [{ in_flight: 64, in_flight_is_default: false }, '在途发送上限 64'],
    [{}, null],
  ])('shows %j', (app, want) => {
    expect(inFlightText(app)).toBe(want);
  });
});

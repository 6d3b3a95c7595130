import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Poller } from './poller';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('Poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('never runs two requests at once and folds a burst of refreshes into one', async () => {
    let inFlight = 0;
    let maxInFlight = 0;
    const calls: ReturnType<typeof deferred<number>>[] = [];
    const p = new Poller<number>(
      () => {
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        const d = deferred<number>();
        calls.push(d);
        return d.promise.finally(() => inFlight--);
      },
      { intervalMs: 3000, onData: () => {}, onError: () => {} },
    );
    void p.start();
    await vi.advanceTimersByTimeAsync(0);
    const waits = Array.from({ length: 10 }, () => p.refresh());
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    calls[0].resolve(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(2);
    calls[1].resolve(2);
    await Promise.all(waits);
    expect(maxInFlight).toBe(1);
    // The periodic fetch waits a full interval after the last one finished.
    await vi.advanceTimersByTimeAsync(2999);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(3);
    p.stop();
  });

  it('keeps polling after errors, gives up on a hung request, and stops cleanly', async () => {
    const errors: unknown[] = [];
    const data: number[] = [];
    let n = 0;
    const p = new Poller<number>(
      (signal) =>
        new Promise((resolve, reject) => {
          n++;
          if (n === 1) reject(new Error('down'));
          else if (n === 2) signal.addEventListener('abort', () => reject(new DOMException('x', 'AbortError')));
          else resolve(n);
        }),
      { intervalMs: 1000, timeoutMs: 5000, onData: (d) => data.push(d), onError: (e) => errors.push(e) },
    );
    await p.start();
    expect(errors).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000 + 5000);
    expect(errors).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(data).toEqual([3]);
    p.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(n).toBe(3);
  });

  it('skips fetches while paused without losing the schedule', async () => {
    let paused = true;
    let n = 0;
    const p = new Poller<number>(async () => ++n, { intervalMs: 1000, onData: () => {}, onError: () => {}, isPaused: () => paused });
    await p.start(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(n).toBe(0);
    paused = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(n).toBe(1);
    p.stop();
  });
});

// Periodic fetching with at most one request in flight. A refresh asked for while a request
// runs is folded into a single follow-up request, so a burst of button presses or a slow
// server never piles requests up; the next periodic fetch is scheduled only after the
// previous one has finished.

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PollerOptions<T> {
  intervalMs: number;
  timeoutMs?: number;
  onData: (data: T) => void;
  onError: (err: unknown) => void;
  /** While true the timer keeps ticking but fetches nothing (a hidden browser tab). */
  isPaused?: () => boolean;
  timers?: Timers;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as number),
};

export class Poller<T> {
  private running = false;
  private inflight: Promise<void> | null = null;
  private queued: Promise<void> | null = null;
  private timer: unknown = null;
  private readonly timers: Timers;

  constructor(
    private readonly fetcher: (signal: AbortSignal) => Promise<T>,
    private readonly opts: PollerOptions<T>,
  ) {
    this.timers = opts.timers ?? realTimers;
  }

  get active(): boolean {
    return this.running;
  }

  /** Starts polling; with `immediate` false the first fetch waits one interval. */
  start(immediate = true): Promise<void> {
    if (this.running) return this.inflight ?? Promise.resolve();
    this.running = true;
    if (immediate) return this.refresh();
    if (!this.inflight) this.schedule();
    return Promise.resolve();
  }

  stop(): void {
    this.running = false;
    this.clearTimer();
  }

  /** Fetches now, or right after the request in flight; resolves when fresh data is in. */
  refresh(): Promise<void> {
    if (this.inflight) {
      this.queued ??= this.inflight.then(() => {
        this.queued = null;
        return this.run();
      });
      return this.queued;
    }
    return this.run();
  }

  private run(): Promise<void> {
    this.clearTimer();
    const p = this.once().finally(() => {
      if (this.inflight === p) this.inflight = null;
      if (this.running && !this.queued) this.schedule();
    });
    this.inflight = p;
    return p;
  }

  private async once(): Promise<void> {
    await null; // never settle synchronously, so `inflight` is always set first
    const ctl = new AbortController();
    const t = this.timers.setTimeout(() => ctl.abort(), this.opts.timeoutMs ?? 15000);
    try {
      const data = await this.fetcher(ctl.signal);
      this.opts.onData(data);
    } catch (e) {
      this.opts.onError(e);
    } finally {
      this.timers.clearTimeout(t);
    }
  }

  private schedule(): void {
    this.clearTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (!this.running) return;
      if (this.opts.isPaused?.()) this.schedule();
      else void this.refresh();
    }, this.opts.intervalMs);
  }

  private clearTimer(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
  }
}

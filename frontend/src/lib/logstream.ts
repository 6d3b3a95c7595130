// A live stream of the panel: one streaming request to "api/logs/stream" (the logs page) or to
// "api/events/stream" (the events page, fed by the event pipeline whatever the log level).
// When the stream ends or fails it reconnects and sends the id of the last record it holds as
// Last-Event-ID, so the server replays only what was missed.

import { parseEventLine, parseStreamEvent, type EventRow } from './events';
import { SseParser, toLogRecord, type LogRecord } from './sse';
import type { StreamStatus } from './states';
import { Store } from './store';

export type { StreamStatus } from './states';

export interface LogStreamOptions {
  getToken: () => string | null;
  onUnauthorized: (message: string) => void;
  fetch?: typeof fetch;
  maxRecords?: number;
  maxEvents?: number;
  /** How long to gather records before telling subscribers, in milliseconds. */
  flushMs?: number;
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
  /** 'logs': log records (and the events their EVENT lines carry); 'events': the event stream. */
  kind?: 'logs' | 'events';
}

const BACKOFF_MS = [1000, 2000, 4000, 8000, 10000];

function defaultSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(t);
      resolve();
    });
  });
}

export function streamUrl(token: string | null, path = 'api/logs/stream'): string {
  // The token also goes in the query, as an EventSource-style client would send it.
  return token ? `${path}?token=${encodeURIComponent(token)}` : path;
}

export class LogStream {
  readonly status = new Store<StreamStatus>('idle');
  /** Bumped after each batch of new records; pages re-read `records` and `events`. */
  readonly version = new Store(0);
  records: LogRecord[] = [];
  events: EventRow[] = [];
  sources = new Set<string>();
  lastEventId = '';
  reconnects = 0;

  private ctl: AbortController | null = null;
  private pending = false;
  private readonly opts: Required<Omit<LogStreamOptions, 'fetch'>> & { fetch?: typeof fetch };

  constructor(opts: LogStreamOptions) {
    this.opts = {
      maxRecords: 5000,
      maxEvents: 1000,
      flushMs: 100,
      sleep: defaultSleep,
      kind: 'logs',
      ...opts,
    };
  }

  get running(): boolean {
    return this.ctl !== null;
  }

  start(): void {
    if (this.ctl) return;
    const ctl = new AbortController();
    this.ctl = ctl;
    void this.loop(ctl.signal);
  }

  stop(): void {
    this.ctl?.abort();
    this.ctl = null;
    this.status.set('idle');
  }

  private async loop(signal: AbortSignal): Promise<void> {
    let failures = 0;
    while (!signal.aborted) {
      this.status.set(failures === 0 ? 'connecting' : 'retrying');
      let retryMs: number | null = null;
      try {
        const r = await this.connectOnce(signal);
        if (r === 'unauthorized') return;
        retryMs = r.retryMs;
        if (r.received) failures = 0;
      } catch {
        // Network errors and aborted reads end up here; the loop decides what follows.
      }
      if (signal.aborted) return;
      this.reconnects++;
      const wait = retryMs ?? BACKOFF_MS[Math.min(failures, BACKOFF_MS.length - 1)];
      failures++;
      this.status.set('retrying');
      await this.opts.sleep(wait, signal);
    }
  }

  private async connectOnce(signal: AbortSignal): Promise<'unauthorized' | { received: boolean; retryMs: number | null }> {
    const f = this.opts.fetch ?? fetch;
    const token = this.opts.getToken();
    const headers: Record<string, string> = { Accept: 'text/event-stream' };
    if (token) headers['X-Panel-Token'] = token;
    if (this.lastEventId) headers['Last-Event-ID'] = this.lastEventId;
    const path = this.opts.kind === 'events' ? 'api/events/stream' : 'api/logs/stream';
    const res = await f(streamUrl(token, path), { headers, signal, cache: 'no-store', credentials: 'same-origin' });
    if (res.status === 401) {
      const text = (await res.text().catch(() => '')).trim();
      this.status.set('unauthorized');
      this.ctl = null;
      this.opts.onUnauthorized(text || '未授权');
      return 'unauthorized';
    }
    if (!res.ok || !res.body) return { received: false, retryMs: null };
    this.status.set('live');
    const parser = new SseParser();
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (const ev of parser.feed(value)) {
          if (ev.id) this.lastEventId = ev.id;
          if (this.opts.kind === 'events') {
            const row = parseStreamEvent(ev.data);
            if (row) this.addEvent(row);
            continue;
          }
          const rec = toLogRecord(ev);
          if (rec) this.add(rec);
        }
      }
    } finally {
      reader.releaseLock();
    }
    // A stream that was open counts as a success: the next attempt starts from the first delay.
    return { received: true, retryMs: parser.retryMs };
  }

  private add(rec: LogRecord): void {
    this.records.push(rec);
    if (this.records.length > this.opts.maxRecords) {
      this.records.splice(0, this.records.length - this.opts.maxRecords);
    }
    if (rec.source) this.sources.add(rec.source);
    const ev = parseEventLine(rec.line, rec.seq, rec.ts);
    if (ev) this.addEvent(ev);
    else this.changed();
  }

  private addEvent(ev: EventRow): void {
    this.events.push(ev);
    if (this.events.length > this.opts.maxEvents) {
      this.events.splice(0, this.events.length - this.opts.maxEvents);
    }
    this.changed();
  }

  private changed(): void {
    if (!this.pending) {
      this.pending = true;
      setTimeout(() => {
        this.pending = false;
        this.version.set((v) => v + 1);
      }, this.opts.flushMs);
    }
  }

  clear(): void {
    this.records = [];
    this.events = [];
    this.version.set((v) => v + 1);
  }
}

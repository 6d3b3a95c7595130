import { describe, expect, it, vi } from 'vitest';
import { LogStream, streamUrl } from './logstream';

function sse(chunks: string[]): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      const enc = new TextEncoder();
      for (const ch of chunks) c.enqueue(enc.encode(ch));
      c.close();
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

const rec = (line: string, level = 'INFO') => JSON.stringify({ line, ts: 1, level, source: 'talvik_pipeline' });

describe('LogStream', () => {
  it('resumes after the last id it holds and hands a 401 to the login gate', async () => {
    const seen: { url: string; lastId: string | null; token: string | null }[] = [];
    const answers = [
      sse([
        `id: 41\ndata: ${rec('first')}\n\n`,
        `: ping\n\nid: 42\ndata: ${rec('EVENT {"t":"C2C_MESSAGE_CREATE","bot":"7","summary":"hi"}')}\n`,
        '\n',
      ]),
      sse([`id: 43\ndata: ${rec('after reconnect', 'WARN')}\n\n`]),
      new Response('未授权：缺少或错误的访问令牌', { status: 401 }),
    ];
    const fetch = vi.fn(async (url: string, init: RequestInit) => {
      const h = init.headers as Record<string, string>;
      seen.push({ url, lastId: h['Last-Event-ID'] ?? null, token: h['X-Panel-Token'] ?? null });
      return answers.shift()!;
    });
    const unauthorized = vi.fn();
    const s = new LogStream({
      getToken: () => 'a&b',
      onUnauthorized: unauthorized,
      fetch: fetch as unknown as typeof globalThis.fetch,
      sleep: async () => {},
      flushMs: 0,
    });
    s.start();
    await vi.waitFor(() => expect(unauthorized).toHaveBeenCalledWith('未授权：缺少或错误的访问令牌'));
    expect(seen).toEqual([
      { url: 'api/logs/stream?token=a%26b', lastId: null, token: 'a&b' },
      { url: 'api/logs/stream?token=a%26b', lastId: '42', token: 'a&b' },
      { url: 'api/logs/stream?token=a%26b', lastId: '43', token: 'a&b' },
    ]);
    expect(s.records.map((r) => [r.seq, r.line.slice(0, 5)])).toEqual([
      [41, 'first'],
      [42, 'EVENT'],
      [43, 'after'],
    ]);
    expect(s.events).toHaveLength(1);
    expect(s.events[0]).toMatchObject({ t: 'C2C_MESSAGE_CREATE', bot: '7', summary: 'hi', seq: 42 });
    expect(s.status.get()).toBe('unauthorized');
    expect(s.running).toBe(false);
  });

  it('reads the event stream as rows and resumes it from the last event id', async () => {
    const seen: { url: string; lastId: string | null }[] = [];
    const ev = (id: number, t: string, bot: string) =>
      `id: ${id}\ndata: ${JSON.stringify({ id, ts: 5, bot, event: { t, bot, id: `E${id}`, summary: 's', raw: { a: 1 } } })}\n\n`;
    const answers = [
      sse([ev(7, 'GROUP_AT_MESSAGE_CREATE', '1'), 'id: 8\ndata: {"id":8,"event":"not an object"}\n\n']),
      sse([ev(9, 'C2C_MESSAGE_CREATE', '2')]),
      new Response('no', { status: 401 }),
    ];
    const fetch = vi.fn(async (url: string, init: RequestInit) => {
      seen.push({ url, lastId: (init.headers as Record<string, string>)['Last-Event-ID'] ?? null });
      return answers.shift()!;
    });
    const s = new LogStream({
      getToken: () => null,
      onUnauthorized: () => {},
      fetch: fetch as unknown as typeof globalThis.fetch,
      sleep: async () => {},
      flushMs: 0,
      kind: 'events',
    });
    s.start();
    await vi.waitFor(() => expect(s.status.get()).toBe('unauthorized'));
    expect(seen).toEqual([
      { url: 'api/events/stream', lastId: null },
      { url: 'api/events/stream', lastId: '8' },
      { url: 'api/events/stream', lastId: '9' },
    ]);
    expect(s.records).toEqual([]);
    expect(s.events.map((e) => [e.seq, e.t, e.bot, e.id, e.ts])).toEqual([
      [7, 'GROUP_AT_MESSAGE_CREATE', '1', 'E7', 5],
      [9, 'C2C_MESSAGE_CREATE', '2', 'E9', 5],
    ]);
    expect(s.events[0].raw).toEqual({ a: 1 });
  });

  it('backs off after failures and keeps its memory bounded', async () => {
    const waits: number[] = [];
    let n = 0;
    const fetch = vi.fn(async () => {
      n++;
      if (n <= 3) throw new TypeError('network');
      if (n === 4) return sse(Array.from({ length: 30 }, (_, i) => `id: ${i + 1}\ndata: ${rec(`l${i}`)}\n\n`));
      return new Response('', { status: 401 });
    });
    const s = new LogStream({
      getToken: () => null,
      onUnauthorized: () => {},
      fetch: fetch as unknown as typeof globalThis.fetch,
      sleep: async (ms) => {
        waits.push(ms);
      },
      maxRecords: 10,
    });
    s.start();
    await vi.waitFor(() => expect(s.status.get()).toBe('unauthorized'));
    expect(waits).toEqual([1000, 2000, 4000, 1000]);
    expect(s.records).toHaveLength(10);
    expect(s.records[0].line).toBe('l20');
    expect(s.lastEventId).toBe('30');
  });

  it('puts no token in the address when there is none', () => {
    expect(streamUrl(null)).toBe('api/logs/stream');
  });
});

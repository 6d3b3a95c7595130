import { describe, expect, it } from 'vitest';
import { SseParser, levelRank, toLogRecord } from './sse';

function feedAll(chunks: string[]) {
  const p = new SseParser();
  const out = chunks.flatMap((c) => p.feed(c));
  return { p, out };
}

describe('SseParser', () => {
  const stream = 'id: 41\ndata: {"line":"a"}\n\n: ping\n\nid: 42\ndata: {"line":"b"}\n\n';

  it('reads events, ids and comments', () => {
    const { p, out } = feedAll([stream]);
    expect(out).toEqual([
      { id: '41', event: 'message', data: '{"line":"a"}' },
      { id: '42', event: 'message', data: '{"line":"b"}' },
    ]);
    expect(p.lastEventId).toBe('42');
  });

  it('gives the same events however the bytes are split', () => {
    const whole = feedAll([stream]).out;
    for (let size = 1; size < 9; size++) {
      const chunks: string[] = [];
      for (let i = 0; i < stream.length; i += size) chunks.push(stream.slice(i, i + size));
      expect(feedAll(chunks).out).toEqual(whole);
    }
  });

  it.each([
    ['CRLF', 'id: 1\r\ndata: x\r\n\r\n'],
    ['CR', 'id: 1\rdata: x\r\r'],
    ['CRLF split between chunks', ['id: 1\r', '\ndata: x\r', '\n\r', '\n']],
    ['leading BOM', '\ufeffid: 1\ndata: x\n\n'],
    ['no space after colon', 'id:1\ndata:x\n\n'],
  ])('line endings: %s', (_name, input) => {
    const { out } = feedAll(Array.isArray(input) ? input : [input]);
    expect(out).toEqual([{ id: '1', event: 'message', data: 'x' }]);
  });

  it('joins multi-line data, keeps the id across events, and ignores ids with NUL', () => {
    const { p, out } = feedAll(['id: 7\ndata: a\ndata: b\n\nevent: x\ndata: c\n\nid: 8\0\ndata: d\n\n']);
    expect(out).toEqual([
      { id: '7', event: 'message', data: 'a\nb' },
      { id: '7', event: 'x', data: 'c' },
      { id: '7', event: 'message', data: 'd' },
    ]);
    expect(p.lastEventId).toBe('7');
  });

  it('holds an unfinished event back and reads retry', () => {
    const p = new SseParser();
    expect(p.feed('retry: 3000\nid: 5\ndata: partial')).toEqual([]);
    expect(p.retryMs).toBe(3000);
    expect(p.feed('\n\n')).toEqual([{ id: '5', event: 'message', data: 'partial' }]);
  });
});

describe('toLogRecord', () => {
  it.each([
    [
      'a full record',
      { id: '9', data: '{"line":"hello","ts":1700000000000,"level":"WARN","source":"talvik_host"}' },
      { seq: 9, ts: 1700000000000, level: 'WARN', source: 'talvik_host', line: 'hello', message: 'hello' },
    ],
    [
      'lower-case and WARNING levels',
      { id: '1', data: '{"line":"x","ts":1,"level":"warning","source":""}' },
      { seq: 1, ts: 1, level: 'WARN', source: '', line: 'x', message: 'x' },
    ],
    [
      'an unknown level reads as INFO',
      { id: '2', data: '{"line":"x","ts":1,"level":"LOUD"}' },
      { seq: 2, ts: 1, level: 'INFO', source: '', line: 'x', message: 'x' },
    ],
    [
      "the framework's writer prefix is left out of the message",
      {
        id: '3',
        data: '{"line":"2026-12-15T10:01:51.414Z  INFO talvik_host::app: replied sent-1 app=echo","ts":1,"level":"INFO","source":"echo"}',
      },
      {
        seq: 3,
        ts: 1,
        level: 'INFO',
        source: 'echo',
        line: '2026-12-15T10:01:51.414Z  INFO talvik_host::app: replied sent-1 app=echo',
        message: 'replied sent-1 app=echo',
      },
    ],
    [
      'an unpadded level, and a colon inside the message',
      { id: '4', data: '{"line":"2026-12-15T10:01:51Z ERROR talvik: 连接失败: timeout","ts":1,"level":"ERROR","source":"talvik"}' },
      {
        seq: 4,
        ts: 1,
        level: 'ERROR',
        source: 'talvik',
        line: '2026-12-15T10:01:51Z ERROR talvik: 连接失败: timeout',
        message: '连接失败: timeout',
      },
    ],
  ])('%s', (_n, ev, want) => {
    expect(toLogRecord({ event: 'message', ...ev })).toEqual(want);
  });

  it.each(['not json', '[1,2]', '{"ts":1}', '{"line":5}', 'null'])('rejects %s', (data) => {
    expect(toLogRecord({ id: '1', event: 'message', data })).toBeNull();
  });

  it('orders levels', () => {
    expect(['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'].map(levelRank)).toEqual([0, 1, 2, 3, 4]);
  });
});

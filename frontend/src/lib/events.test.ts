import { describe, expect, it } from 'vitest';
import { matchObjectEnd, parseEventLine, rawText } from './events';

const payload = {
  t: 'GROUP_AT_MESSAGE_CREATE',
  bot: '102',
  id: 'e1',
  scene: 'group',
  target: 'G1',
  sender: 'U1',
  sender_name: '',
  summary: '你好 {}',
  raw: { content: '你好 {}', n: 1 },
};

describe('parseEventLine', () => {
  it.each([
    ['the bare message', `EVENT ${JSON.stringify(payload)}`],
    ['a text-format prefix', `2025-01-01T00:00:00Z  INFO talvik_pipeline: EVENT ${JSON.stringify(payload)}`],
    ['fields appended after the JSON', `talvik_pipeline: EVENT ${JSON.stringify(payload)} bot=102 extra={"a":1}`],
  ])('reads %s', (_n, line) => {
    const row = parseEventLine(line, 3, 99);
    expect(row).toMatchObject({
      seq: 3,
      ts: 99,
      t: payload.t,
      bot: '102',
      id: 'e1',
      scene: 'group',
      target: 'G1',
      sender: 'U1',
      senderName: '',
      summary: '你好 {}',
    });
    expect(row?.raw).toEqual(payload.raw);
  });

  it('keeps a cut payload, which arrives as a string', () => {
    const raw = '{"content":"aaaa…（载荷截断，原 5000 字节）';
    expect(parseEventLine(`EVENT ${JSON.stringify({ ...payload, raw })}`)?.raw).toBe(raw);
  });

  it.each([
    ['a plain log line', 'gateway connected'],
    ['EVENT inside a word', 'NOEVENT {"t":"x"}'],
    ['a line cut inside the JSON', 'EVENT {"t":"x","summary":"a'],
    ['broken JSON', 'EVENT {"t": x}'],
  ])('ignores %s', (_n, line) => {
    expect(parseEventLine(line)).toBeNull();
  });

  it('turns missing members into empty text', () => {
    expect(parseEventLine('EVENT {"t":"FRIEND_ADD"}')).toMatchObject({ t: 'FRIEND_ADD', bot: '', summary: '', raw: null });
  });
});

describe('matchObjectEnd', () => {
  it.each([
    ['{"a":"}"}tail', 9],
    ['{"a":"\\"}"}x', 11],
    ['{"a":{"b":{}}} ', 14],
    ['{"a":1', -1],
  ])('%s', (text, end) => {
    expect(matchObjectEnd(text, 0)).toBe(end);
  });
});

describe('rawText', () => {
  it('pretty-prints objects and keeps strings', () => {
    expect(rawText({ a: 1 })).toBe('{\n  "a": 1\n}');
    expect(rawText('cut…')).toBe('cut…');
    expect(rawText(null)).toBe('null');
  });
});

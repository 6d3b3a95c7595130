import { describe, expect, it } from 'vitest';
import { PERM_KEY, SESSION_KEY, forgetToken, resolveToken, storeToken, withoutTokenParam, type KeyValueStore } from './token';

class MemStore implements KeyValueStore {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const broken: KeyValueStore = {
  getItem: () => {
    throw new Error('SecurityError');
  },
  setItem: () => {
    throw new Error('QuotaExceededError');
  },
  removeItem: () => {
    throw new Error('SecurityError');
  },
};

function stores(session?: string, local?: string) {
  const s = new MemStore();
  const l = new MemStore();
  if (session !== undefined) s.setItem(SESSION_KEY, session);
  if (local !== undefined) l.setItem(PERM_KEY, local);
  return [s, l] as const;
}

describe('resolveToken', () => {
  it.each([
    ['link wins over tab and device', '?token=q', 'sess', 'perm', { token: 'q', source: 'query' }],
    ['tab wins over device', '', 'sess', 'perm', { token: 'sess', source: 'session' }],
    ['device when nothing else', '?x=1', undefined, 'perm', { token: 'perm', source: 'local' }],
    ['blank link falls through', '?token=%20%20', 'sess', undefined, { token: 'sess', source: 'session' }],
    ['blank stored values count as none', '', '  ', '', null],
    ['percent-encoded link is decoded', '?token=a%2Bb%26c', undefined, undefined, { token: 'a+b&c', source: 'query' }],
  ])('%s', (_name, search, session, local, want) => {
    const [s, l] = stores(session, local);
    expect(resolveToken(search, s, l)).toEqual(want);
  });

  it('survives storage that throws or is missing', () => {
    expect(resolveToken('', broken, null)).toBeNull();
    expect(resolveToken('?token=t', broken, broken)).toEqual({ token: 't', source: 'query' });
  });
});

describe('storeToken', () => {
  it('keeps the token on the device only when asked, and forgets it when unticked', () => {
    const [s, l] = stores();
    storeToken('t1', true, s, l);
    expect(s.getItem(SESSION_KEY)).toBe('t1');
    expect(l.getItem(PERM_KEY)).toBe('t1');
    storeToken('t2', false, s, l);
    expect(s.getItem(SESSION_KEY)).toBe('t2');
    expect(l.getItem(PERM_KEY)).toBeNull();
    forgetToken(s, l);
    expect(resolveToken('', s, l)).toBeNull();
  });

  it('does not throw when storage refuses writes', () => {
    expect(() => storeToken('t', true, broken, broken)).not.toThrow();
    expect(() => forgetToken(broken, null)).not.toThrow();
  });
});

describe('withoutTokenParam', () => {
  it.each([
    ['http://h:8080/?token=abc#/bots', 'http://h:8080/#/bots'],
    ['http://h/p/?a=1&token=abc&b=2', 'http://h/p/?a=1&b=2'],
    ['http://h/#/logs?token=x', 'http://h/#/logs?token=x'],
  ])('%s', (href, want) => {
    expect(withoutTokenParam(href)).toBe(want);
  });
});

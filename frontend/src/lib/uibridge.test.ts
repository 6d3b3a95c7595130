import { describe, expect, it } from 'vitest';
import { CALL_TYPE, parseUiCall, toUiResult, withBridge } from './uibridge';

describe('settings page bridge', () => {
  it('places the bridge after a doctype so the page keeps standards mode', () => {
    const out = withBridge('<!DOCTYPE html>\n<html><body>x</body></html>');
    expect(out.startsWith('<!DOCTYPE html><script>')).toBe(true);
    expect(out.endsWith('\n<html><body>x</body></html>')).toBe(true);
    expect(withBridge('<p>x</p>').startsWith('<script>')).toBe(true);
  });

  it.each([
    [
      { type: CALL_TYPE, id: 1, action: 'save', data: { a: 1 } },
      { id: 1, action: 'save', data: { a: 1 } },
    ],
    [
      { type: CALL_TYPE, id: 'k', action: 'load' },
      { id: 'k', action: 'load', data: null },
    ],
    [{ type: 'other', id: 1, action: 'save' }, null],
    [{ type: CALL_TYPE, id: 1, action: '' }, null],
    [{ type: CALL_TYPE, id: {}, action: 'save' }, null],
    ['save', null],
    [null, null],
  ])('reads %j', (msg, want) => {
    expect(parseUiCall(msg)).toEqual(want);
  });

  it.each([
    ['the app says ok', { ok: true, data: { saved: 1 } }, { ok: true, data: { saved: 1 }, error: '' }],
    ['the app refuses with its own error', { ok: false, error: '城市不存在' }, { ok: false, data: null, error: '城市不存在' }],
    ['the panel refuses', { ok: false, detail: '应用 x 未加载' }, { ok: false, data: null, error: '应用 x 未加载' }],
    ['the app answers without ok', { data: 1 }, { ok: false, data: 1, error: '操作失败' }],
    ['the app answers a bare value', 5, { ok: false, data: null, error: '操作失败' }],
  ])('%s', (_n, answer, want) => {
    expect(toUiResult(3, answer)).toEqual({ type: 'talvik-ui-result', id: 3, ...want });
  });
});

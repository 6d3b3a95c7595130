import { describe, expect, it } from 'vitest';
import { APP_STATE_VIEW, APP_STATES, BOT_STATE_VIEW, BOT_STATES, lookup, stateView } from './states';

describe('states', () => {
  it('has a label and a tone for every state the API sends', () => {
    expect(Object.keys(BOT_STATE_VIEW).sort()).toEqual([...BOT_STATES].sort());
    expect(Object.keys(APP_STATE_VIEW).sort()).toEqual([...APP_STATES].sort());
  });

  it.each([
    ['bot', 'fatal', ['故障', 'error']],
    ['app', 'disabled', ['已停用', 'muted']],
    // A state of a newer framework is shown as it came.
    ['bot', 'paused', ['paused', 'muted']],
    ['app', '', ['未知', 'muted']],
    // Names every object has are no states.
    ['bot', 'constructor', ['constructor', 'muted']],
    ['app', '__proto__', ['__proto__', 'muted']],
  ] as const)('shows a %s in state %j', (kind, state, want) => {
    expect(stateView(kind, state)).toEqual(want);
  });

  it('looks up only the names of the table', () => {
    const table = { group: '群聊' };
    expect(lookup(table, 'group')).toBe('群聊');
    expect(lookup(table, 'toString')).toBeUndefined();
    expect(lookup(table, null)).toBeUndefined();
    expect(lookup(table, undefined)).toBeUndefined();
  });
});

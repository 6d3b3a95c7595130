import { describe, expect, it } from 'vitest';
import { DEFAULT_INTENTS, hasBit, intentBits, intentNames } from './intents';

describe('intents', () => {
  it('maps names to the gateway bit set and back in table order', () => {
    const bits = intentBits(['public_guild_messages', 'interaction', 'group_and_c2c']);
    expect(bits).toBe(1174405120);
    expect(intentNames(bits)).toEqual(['group_and_c2c', 'interaction', 'public_guild_messages']);
  });

  it('defaults a new bot to group members, group and C2C, and message audit', () => {
    expect(intentNames(DEFAULT_INTENTS)).toEqual(['group_member', 'group_and_c2c', 'message_audit']);
    expect(DEFAULT_INTENTS).toBe(2 ** 24 + 2 ** 25 + 2 ** 27);
  });

  it('ignores unknown names and bits, and reads bits above 31', () => {
    expect(intentBits(['groups', 'guilds', 'guilds'])).toBe(1);
    expect(intentNames(2 ** 2 + 2 ** 31)).toEqual([]);
    expect(hasBit(2 ** 40 + 1, 40)).toBe(true);
    expect(hasBit(2 ** 40 + 1, 30)).toBe(false);
  });
});

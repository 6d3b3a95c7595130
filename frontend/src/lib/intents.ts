// The gateway intent groups a bot can subscribe to, with their bit numbers. The panel sends
// and receives the bit set; names are for people.

export interface IntentGroup {
  name: string;
  bit: number;
  label: string;
  hint: string;
}

export const INTENT_GROUPS: readonly IntentGroup[] = [
  { name: 'guilds', bit: 0, label: '频道', hint: '频道的创建、变更与删除' },
  { name: 'guild_members', bit: 1, label: '频道成员', hint: '成员加入、变更与离开' },
  { name: 'guild_messages', bit: 9, label: '频道消息（私域）', hint: '私域机器人的全部频道消息' },
  { name: 'guild_message_reactions', bit: 10, label: '表情表态', hint: '消息上的表情表态' },
  { name: 'direct_message', bit: 12, label: '频道私信', hint: '频道内的私信' },
  { name: 'group_member', bit: 24, label: '群成员', hint: '群成员与加群申请' },
  { name: 'group_and_c2c', bit: 25, label: '群聊与单聊', hint: '群 @ 消息与 QQ 单聊' },
  { name: 'interaction', bit: 26, label: '互动回调', hint: '按钮等互动' },
  { name: 'message_audit', bit: 27, label: '消息审核', hint: '主动消息的审核结果' },
  { name: 'forums', bit: 28, label: '论坛', hint: '论坛帖子（私域）' },
  { name: 'audio_action', bit: 29, label: '音频', hint: '音频播放状态' },
  { name: 'public_guild_messages', bit: 30, label: '频道公域消息', hint: '频道内 @ 机器人的消息' },
];

// Bit sets may exceed 32 bits in principle, so they are built with arithmetic rather than
// JavaScript's 32-bit shift operators.
function bitValue(bit: number): number {
  return 2 ** bit;
}

export function hasBit(bits: number, bit: number): boolean {
  return Math.floor(bits / bitValue(bit)) % 2 === 1;
}

export function intentBits(names: readonly string[]): number {
  let bits = 0;
  for (const g of INTENT_GROUPS) {
    if (names.includes(g.name)) bits += bitValue(g.bit);
  }
  return bits;
}

export function intentNames(bits: number): string[] {
  return INTENT_GROUPS.filter((g) => hasBit(bits, g.bit)).map((g) => g.name);
}

export function intentLabels(bits: number): string[] {
  return INTENT_GROUPS.filter((g) => hasBit(bits, g.bit)).map((g) => g.label);
}

export const DEFAULT_INTENTS = intentBits(['group_member', 'group_and_c2c', 'message_audit']);

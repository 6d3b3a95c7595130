import { describe, expect, it } from 'vitest';
import { defaultLabel, refusedView, servingApps, shellWord } from './refused';

// Details as the framework writes them for a refused package.
const PK = 'q83vEjRWeJq8/+7/AAECAwQFBgcICQoLDA0ODxAREhM=';
const untrusted = (dir: string) =>
  `.tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: 4f1c2a9b。修复: 若信任该开发者，运行 talvik-pack trust ${PK} --name <名称> --trust-dir ${dir}，再在面板启用此包（或重启框架）`;

describe('refusedView', () => {
  it.each([
    [
      'untrusted signer',
      untrusted('/var/lib/talvik/trust'),
      'alice',
      '.tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: 4f1c2a9b',
      `talvik-pack trust ${PK} --name alice --trust-dir /var/lib/talvik/trust`,
    ],
    [
      'a directory with a space and a quote',
      untrusted("/home/me/my talvik/it's/trust"),
      'alice',
      '.tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: 4f1c2a9b',
      `talvik-pack trust ${PK} --name alice --trust-dir '/home/me/my talvik/it'\\''s/trust'`,
    ],
    [
      'a label that needs quoting',
      untrusted('./data/trust'),
      'Zhang San;rm',
      '.tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: 4f1c2a9b',
      `talvik-pack trust ${PK} --name 'Zhang San;rm' --trust-dir ./data/trust`,
    ],
    [
      'an empty label',
      untrusted('./data/trust'),
      '  ',
      '.tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: 4f1c2a9b',
      `talvik-pack trust ${PK} --name developer --trust-dir ./data/trust`,
    ],
    [
      'a fix that is no command',
      '.tvk 安装失败: 需要框架 ≥ 9.0.0（当前 1.0.4）。修复: 升级框架，或换用声明的 min_framework 不高于当前版本的包',
      'x',
      '.tvk 安装失败: 需要框架 ≥ 9.0.0（当前 1.0.4）',
      null,
    ],
    [
      'no fix at all',
      '.tvk 安装失败: 验签/解包失败: zip 包损坏: not a zip archive',
      'x',
      '.tvk 安装失败: 验签/解包失败: zip 包损坏: not a zip archive',
      null,
    ],
  ])('%s', (_, detail, label, reason, command) => {
    const v = refusedView(detail, label);
    expect(v.reason).toBe(reason);
    expect(v.command).toBe(command);
  });

  it('keeps the fix text for the page', () => {
    expect(refusedView(untrusted('/t'), 'a').fix.startsWith('若信任该开发者')).toBe(true);
  });
});

describe('defaultLabel', () => {
  it.each([
    ['hello-0.1.0.tvk', 'hello'],
    ['weather-1.2.0-beta.1.tvk', 'weather'],
    ['my_app.TVK', 'my_app'],
    ['天气-1.0.tvk', 'developer'],
  ])('%s', (file, want) => expect(defaultLabel(file)).toBe(want));
});

describe('shellWord', () => {
  it.each([
    ['plain-word_1.0', 'plain-word_1.0'],
    ['a b', "'a b'"],
    ['$(id)', "'$(id)'"],
    ["it's", "'it'\\''s'"],
    ['', "''"],
  ])('%s', (w, want) => expect(shellWord(w)).toBe(want));
});

describe('servingApps', () => {
  it("drops refused packages from a bot's apps and keeps the order", () => {
    const apps = [{ name: 'echo' }, { name: 'stranger-1.0.0.tvk', refused: true }, { name: 'weather', refused: false }];
    expect(servingApps(['weather', 'stranger-1.0.0.tvk', 'echo'], apps)).toEqual(['weather', 'echo']);
  });
});

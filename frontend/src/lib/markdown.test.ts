import { describe, expect, it } from 'vitest';
import { parseInline, parseMarkdown } from './markdown';

describe('parseMarkdown', () => {
  it('reads headings, lists, quotes, code and paragraphs', () => {
    const blocks = parseMarkdown('## 用法\n\n- 发送 `天气 北京`\n- 第二项\n\n> 提示\n\n```\n<b>x</b>\n```\n第一行\n第二行');
    expect(blocks.map((b) => b.k)).toEqual(['h', 'ul', 'quote', 'pre', 'p']);
    expect(blocks[1]).toEqual({
      k: 'ul',
      items: [
        [
          { k: 'text', text: '发送 ' },
          { k: 'code', text: '天气 北京' },
        ],
        [{ k: 'text', text: '第二项' }],
      ],
    });
    expect(blocks[3]).toEqual({ k: 'pre', text: '<b>x</b>' });
    expect(blocks[4]).toEqual({ k: 'p', children: [{ k: 'text', text: '第一行 第二行' }] });
  });

  it('keeps markup as plain text', () => {
    expect(parseInline('<img src=x onerror=alert(1)> **b**')).toEqual([
      { k: 'text', text: '<img src=x onerror=alert(1)> ' },
      { k: 'strong', children: [{ k: 'text', text: 'b' }] },
    ]);
  });

  it('reads links with their target for the page to vet', () => {
    expect(parseInline('[文档](https://example.com/x) [坏](javascript:alert(1))')).toEqual([
      { k: 'link', href: 'https://example.com/x', children: [{ k: 'text', text: '文档' }] },
      { k: 'text', text: ' ' },
      { k: 'link', href: 'javascript:alert(1', children: [{ k: 'text', text: '坏' }] },
      { k: 'text', text: ')' },
    ]);
  });

  it('reads ordered lists and stops a list at the first other line', () => {
    expect(parseMarkdown('1. a\n2) b\ntext').map((b) => b.k)).toEqual(['ol', 'p']);
  });
});

// A small Markdown reader for apps' usage notes. It produces a tree that the page renders as
// elements with text children, so an app's notes can format text but never inject markup:
// raw HTML in the notes stays visible as the characters it is made of.

export type Inline =
  | { k: 'text'; text: string }
  | { k: 'code'; text: string }
  | { k: 'strong'; children: Inline[] }
  | { k: 'em'; children: Inline[] }
  | { k: 'link'; href: string; children: Inline[] };

export type Block =
  | { k: 'h'; level: number; children: Inline[] }
  | { k: 'p'; children: Inline[] }
  | { k: 'pre'; text: string }
  | { k: 'quote'; children: Inline[] }
  | { k: 'ul' | 'ol'; items: Inline[][] }
  | { k: 'hr' };

export function parseInline(src: string): Inline[] {
  const out: Inline[] = [];
  let text = '';
  const flush = () => {
    if (text) out.push({ k: 'text', text });
    text = '';
  };
  let i = 0;
  while (i < src.length) {
    const rest = src.slice(i);
    let m: RegExpExecArray | null;
    if ((m = /^`([^`]+)`/.exec(rest))) {
      flush();
      out.push({ k: 'code', text: m[1] });
    } else if ((m = /^\*\*(.+?)\*\*/.exec(rest))) {
      flush();
      out.push({ k: 'strong', children: parseInline(m[1]) });
    } else if ((m = /^\*([^*\s][^*]*?)\*/.exec(rest))) {
      flush();
      out.push({ k: 'em', children: parseInline(m[1]) });
    } else if ((m = /^\[([^\]]+)\]\(([^)\s]+)\)/.exec(rest))) {
      flush();
      out.push({ k: 'link', href: m[2], children: parseInline(m[1]) });
    } else {
      text += src[i];
      i++;
      continue;
    }
    i += m[0].length;
  }
  flush();
  return out;
}

export function parseMarkdown(src: string): Block[] {
  const lines = src.replace(/\r\n?/g, '\n').split('\n');
  const blocks: Block[] = [];
  let para: string[] = [];
  const endPara = () => {
    if (para.length) blocks.push({ k: 'p', children: parseInline(para.join(' ')) });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const t = line.trim();
    if (t.startsWith('```')) {
      endPara();
      const body: string[] = [];
      for (i++; i < lines.length && !lines[i].trim().startsWith('```'); i++) body.push(lines[i]);
      blocks.push({ k: 'pre', text: body.join('\n') });
      continue;
    }
    if (!t) {
      endPara();
      continue;
    }
    let m: RegExpExecArray | null;
    if ((m = /^(#{1,6})\s+(.*)$/.exec(t))) {
      endPara();
      blocks.push({ k: 'h', level: m[1].length, children: parseInline(m[2]) });
    } else if (/^(-{3,}|\*{3,})$/.test(t)) {
      endPara();
      blocks.push({ k: 'hr' });
    } else if (/^>\s?/.test(t)) {
      endPara();
      blocks.push({ k: 'quote', children: parseInline(t.replace(/^>\s?/, '')) });
    } else if (/^([-*+]|\d+[.)])\s+/.test(t)) {
      endPara();
      const ordered = /^\d/.test(t);
      const items: Inline[][] = [];
      for (; i < lines.length; i++) {
        const li = lines[i].trim();
        const im = (ordered ? /^\d+[.)]\s+(.*)$/ : /^[-*+]\s+(.*)$/).exec(li);
        if (!im) {
          i--;
          break;
        }
        items.push(parseInline(im[1]));
      }
      blocks.push({ k: ordered ? 'ol' : 'ul', items });
    } else {
      para.push(t);
    }
  }
  endPara();
  return blocks;
}

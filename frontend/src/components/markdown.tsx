import type { ComponentChildren } from 'preact';
import { parseMarkdown, type Inline } from '../lib/markdown';
import { safeLinkHref } from '../lib/safeurl';

function Inlines({ nodes }: { nodes: Inline[] }): ComponentChildren {
  return nodes.map((n, i) => {
    switch (n.k) {
      case 'text':
        return n.text;
      case 'code':
        return <code key={i}>{n.text}</code>;
      case 'strong':
        return <strong key={i}>{Inlines({ nodes: n.children })}</strong>;
      case 'em':
        return <em key={i}>{Inlines({ nodes: n.children })}</em>;
      case 'link': {
        const href = safeLinkHref(n.href);
        const body = Inlines({ nodes: n.children });
        return href ? (
          <a key={i} href={href} target="_blank" rel="noopener noreferrer nofollow">
            {body}
          </a>
        ) : (
          <span key={i}>{body}</span>
        );
      }
    }
  });
}

export function Markdown({ source }: { source: string }) {
  const blocks = parseMarkdown(source);
  return (
    <div class="md">
      {blocks.map((b, i) => {
        switch (b.k) {
          case 'h': {
            const H = `h${Math.min(6, b.level + 2)}` as 'h3';
            return <H key={i}>{Inlines({ nodes: b.children })}</H>;
          }
          case 'p':
            return <p key={i}>{Inlines({ nodes: b.children })}</p>;
          case 'pre':
            return <pre key={i}>{b.text}</pre>;
          case 'quote':
            return <blockquote key={i}>{Inlines({ nodes: b.children })}</blockquote>;
          case 'hr':
            return <hr key={i} />;
          case 'ul':
          case 'ol': {
            const L = b.k;
            return (
              <L key={i}>
                {b.items.map((it, j) => (
                  <li key={j}>{Inlines({ nodes: it })}</li>
                ))}
              </L>
            );
          }
        }
      })}
    </div>
  );
}

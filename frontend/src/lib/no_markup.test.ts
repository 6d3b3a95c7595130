import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// API text (app names, log lines, event payloads) must reach the page as text. Markup sinks are
// banned from the panel's sources outright, so a later change cannot route API text into one.
const SINKS = /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write\(|v-html|new Function\(|\beval\(/;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return files(p);
    return /\.(tsx?|mjs)$/.test(n) && !n.endsWith('.test.ts') ? [p] : [];
  });
}

describe('sources', () => {
  it('use no markup sinks', () => {
    const root = fileURLToPath(new URL('..', import.meta.url));
    const hits = files(root).filter((f) => SINKS.test(readFileSync(f, 'utf8')));
    expect(hits).toEqual([]);
  });
});

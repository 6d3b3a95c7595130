// Measures the JavaScript a first visit loads (the entry modules of index.html and what they
// preload), gzipped, and fails when it exceeds the budget.
//   node scripts/budget.mjs <build output> [budget in KB, default 250]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = process.argv[2] ?? 'dist';
const budgetKb = Number(process.argv[3] ?? 250);
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const refs = new Set();
for (const m of html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)) refs.add(m[1]);
for (const m of html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)) refs.add(m[1]);
let raw = 0;
let gz = 0;
for (const ref of refs) {
  const bytes = readFileSync(join(dist, ref.replace(/^\.?\//, '')));
  raw += bytes.length;
  gz += gzipSync(bytes, { level: 9 }).length;
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(`front end: initial JavaScript ${kb(gz)} KB gzipped (${kb(raw)} KB raw, ${refs.size} files; budget ${budgetKb} KB)`);
if (refs.size === 0) {
  console.error('front end: index.html loads no script');
  process.exit(1);
}
if (gz > budgetKb * 1024) process.exit(1);

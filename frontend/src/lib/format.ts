// Display formatting shared by the pages. Everything here is pure so it can be tested with
// fixed inputs; "now" and time zones come from the caller's Date.

export function formatUptime(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return '—';
  const s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (d > 0) return `${d} 天 ${h} 小时`;
  if (h > 0) return `${h} 小时 ${m} 分`;
  if (m > 0) return `${m} 分 ${sec} 秒`;
  return `${sec} 秒`;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '—';
  let v = n;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return `${v.toFixed(digits)} ${UNITS[i]}`;
}

export function formatPercent(v: number): string {
  if (!Number.isFinite(v)) return '—';
  return `${(Math.round(v * 10) / 10).toFixed(1)}%`;
}

export function ratioPercent(part: number, whole: number): number {
  if (!Number.isFinite(part) || !Number.isFinite(whole) || whole <= 0) return 0;
  return Math.min(100, Math.max(0, (part / whole) * 100));
}

export function formatCount(n: number): string {
  if (!Number.isFinite(n)) return '—';
  return Math.trunc(n)
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function formatClock(ms: number, withMillis = false): string {
  const d = new Date(ms);
  const base = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return withMillis ? `${base}.${pad(d.getMilliseconds(), 3)}` : base;
}

export function formatDateTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${formatClock(ms)}`;
}

// Event times: the clock alone for today, the date too for older rows.
export function formatEventTime(ms: number, now: Date): string {
  const d = new Date(ms);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return sameDay ? formatClock(ms) : `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${formatClock(ms)}`;
}

export function localMidnight(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

export interface SeriesBucket {
  ts: number;
  events_in: number;
  replies_out: number;
  errors: number;
}

// The server leaves out buckets without rows; a chart needs them as zeros so that a quiet
// hour reads as zero instead of a line drawn across it.
export function fillBuckets(buckets: readonly SeriesBucket[], fromMs: number, toMs: number, bucketMs: number): SeriesBucket[] {
  const size = Math.max(60000, bucketMs);
  const first = Math.floor(fromMs / size) * size;
  const byTs = new Map<number, SeriesBucket>();
  for (const b of buckets) byTs.set(b.ts, b);
  const out: SeriesBucket[] = [];
  for (let ts = first; ts <= toMs; ts += size) {
    out.push(byTs.get(ts) ?? { ts, events_in: 0, replies_out: 0, errors: 0 });
    byTs.delete(ts);
  }
  // Buckets outside the requested window (a clock step on the server) are kept, in order.
  if (byTs.size > 0) {
    out.push(...byTs.values());
    out.sort((a, b) => a.ts - b.ts);
  }
  return out;
}

// The identifier shortening of the framework's messages, for places that show an id to
// people other than its owner (screenshots, the floating window).
export function maskId(id: string): string {
  const chars = Array.from(id);
  if (chars.length <= 6) return '****';
  return `${chars.slice(0, 3).join('')}***${chars.slice(-3).join('')}`;
}

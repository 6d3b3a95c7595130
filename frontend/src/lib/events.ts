// Every incoming QQ event reaches the panel as one JSON object: on the live event stream
// ("api/events/stream", whatever the log level) and in the "EVENT {json}" log line. The events
// page shows them as a table. The JSON is read from the brace after "EVENT" up to its
// matching brace, so text that a log format appends after the message (fields, say) is not
// mistaken for part of the payload.

export interface EventRow {
  seq: number;
  ts: number;
  t: string;
  bot: string;
  id: string;
  scene: string;
  target: string;
  sender: string;
  senderName: string;
  summary: string;
  raw: unknown;
}

// The end (exclusive) of the JSON object that starts at `start`, or -1 when it is not closed.
export function matchObjectEnd(text: string, start: number): number {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}') {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return -1;
}

const MARK = /(^|[\s:>\]])EVENT\s*\{/;

function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

function rowOf(o: Record<string, unknown>, seq: number, ts: number): EventRow {
  return {
    seq,
    ts,
    t: text(o.t),
    bot: text(o.bot),
    id: text(o.id),
    scene: text(o.scene),
    target: text(o.target),
    sender: text(o.sender),
    senderName: text(o.sender_name),
    summary: text(o.summary),
    raw: o.raw ?? null,
  };
}

function asObject(v: unknown): Record<string, unknown> | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** One record of the live event stream: `{"id": seq, "ts": ms, "bot": …, "event": {…}}`. */
export function parseStreamEvent(data: string): EventRow | null {
  let obj: unknown;
  try {
    obj = JSON.parse(data);
  } catch {
    return null;
  }
  const o = asObject(obj);
  const ev = asObject(o?.event);
  if (!o || !ev) return null;
  const seq = typeof o.id === 'number' && Number.isFinite(o.id) ? o.id : 0;
  const ts = typeof o.ts === 'number' && Number.isFinite(o.ts) ? o.ts : Date.now();
  return rowOf(ev, seq, ts);
}

export function parseEventLine(line: string, seq = 0, ts = 0): EventRow | null {
  const m = MARK.exec(line);
  if (!m) return null;
  const brace = line.indexOf('{', m.index);
  const end = matchObjectEnd(line, brace);
  if (end < 0) return null;
  let obj: unknown;
  try {
    obj = JSON.parse(line.slice(brace, end));
  } catch {
    return null;
  }
  const o = asObject(obj);
  return o ? rowOf(o, seq, ts) : null;
}

// The raw payload for display: objects pretty-printed, a cut payload (a string) as it is.
export function rawText(raw: unknown): string {
  if (typeof raw === 'string') return raw;
  try {
    return JSON.stringify(raw, null, 2) ?? 'null';
  } catch {
    return String(raw);
  }
}

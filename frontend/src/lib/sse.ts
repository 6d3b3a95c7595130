// An incremental reader of the server-sent events format, fed with decoded text as it
// arrives. The log stream is read with fetch rather than EventSource so that the panel sees
// the HTTP status (a 401 must bring back the login gate) and controls the Last-Event-ID it
// resumes from.

export interface SseEvent {
  id: string;
  event: string;
  data: string;
}

export class SseParser {
  private buf = '';
  private data: string[] = [];
  private eventType = '';
  private lastId = '';
  private sawCr = false;
  private started = false;
  /** The reconnection delay the server asked for, in milliseconds. */
  retryMs: number | null = null;

  /** The id of the last event that carried one; what a reconnect sends as Last-Event-ID. */
  get lastEventId(): string {
    return this.lastId;
  }

  feed(chunk: string): SseEvent[] {
    if (!this.started && chunk.length > 0) {
      this.started = true;
      if (chunk.charCodeAt(0) === 0xfeff) chunk = chunk.slice(1);
    }
    const out: SseEvent[] = [];
    let text = chunk;
    // A CR at the end of the previous chunk already ended its line; a LF right after it
    // belongs to the same line break.
    if (this.sawCr && text.startsWith('\n')) text = text.slice(1);
    this.sawCr = false;
    this.buf += text;
    let start = 0;
    for (let i = 0; i < this.buf.length; i++) {
      const c = this.buf.charCodeAt(i);
      if (c !== 10 && c !== 13) continue;
      this.line(this.buf.slice(start, i), out);
      if (c === 13) {
        if (i + 1 < this.buf.length) {
          if (this.buf.charCodeAt(i + 1) === 10) i++;
        } else {
          this.sawCr = true;
        }
      }
      start = i + 1;
    }
    this.buf = this.buf.slice(start);
    return out;
  }

  private line(line: string, out: SseEvent[]): void {
    if (line === '') {
      this.dispatch(out);
      return;
    }
    if (line.startsWith(':')) return; // comment, e.g. the keep-alive "ping"
    const colon = line.indexOf(':');
    let field = line;
    let value = '';
    if (colon >= 0) {
      field = line.slice(0, colon);
      value = line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
    }
    switch (field) {
      case 'data':
        this.data.push(value);
        break;
      case 'event':
        this.eventType = value;
        break;
      case 'id':
        if (!value.includes('\0')) this.lastId = value;
        break;
      case 'retry':
        if (/^\d+$/.test(value)) this.retryMs = Number(value);
        break;
      default:
        break;
    }
  }

  private dispatch(out: SseEvent[]): void {
    if (this.data.length === 0) {
      this.eventType = '';
      return;
    }
    out.push({ id: this.lastId, event: this.eventType || 'message', data: this.data.join('\n') });
    this.data = [];
    this.eventType = '';
  }
}

export type LogLevel = 'TRACE' | 'DEBUG' | 'INFO' | 'WARN' | 'ERROR';

export interface LogRecord {
  seq: number;
  ts: number;
  level: LogLevel;
  source: string;
  /** The line as the framework's log writer printed it (searched by the filter). */
  line: string;
  /** The line without the time, level and target that the page shows in columns of their own. */
  message: string;
}

const LEVELS: readonly LogLevel[] = ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'];

export function levelRank(level: string): number {
  const i = LEVELS.indexOf(level as LogLevel);
  return i < 0 ? 2 : i;
}

function normalizeLevel(v: unknown): LogLevel {
  const s = typeof v === 'string' ? v.trim().toUpperCase() : '';
  if (s === 'WARNING') return 'WARN';
  return (LEVELS as readonly string[]).includes(s) ? (s as LogLevel) : 'INFO';
}

// The framework's text log writer starts each line with "<UTC time> <level, right-aligned to 5>
// <target>: "; the time and level are in the record already, and the source column names the
// target (or the app), so the page would show them twice.
const WRITER_PREFIX = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z +(?:TRACE|DEBUG|INFO|WARN|ERROR) [^\s:]+(?:::[^\s:]+)*: /;

export function messageOf(line: string): string {
  const m = WRITER_PREFIX.exec(line);
  return m ? line.slice(m[0].length) : line;
}

// One log-stream event as a record; null for data that is not a JSON object with a line.
export function toLogRecord(ev: SseEvent): LogRecord | null {
  let obj: unknown;
  try {
    obj = JSON.parse(ev.data);
  } catch {
    return null;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return null;
  const o = obj as Record<string, unknown>;
  if (typeof o.line !== 'string') return null;
  const seq = Number(ev.id);
  return {
    seq: Number.isFinite(seq) ? seq : 0,
    ts: typeof o.ts === 'number' && Number.isFinite(o.ts) ? o.ts : Date.now(),
    level: normalizeLevel(o.level),
    source: typeof o.source === 'string' ? o.source : '',
    line: o.line,
    message: messageOf(o.line),
  };
}

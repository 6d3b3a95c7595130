import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { Button, Card, Empty, PageHeader } from '../components/ui';
import { formatClock, formatDateTime } from '../lib/format';
import type { LogStream } from '../lib/logstream';
import { levelRank, type LogRecord } from '../lib/sse';
import type { StreamStatus, Tone } from '../lib/states';
import { logStream, useStore } from '../state';

const SHOWN = 1500;

const STATUS_TEXT: Record<StreamStatus, [string, Tone]> = {
  idle: ['未连接', 'muted'],
  connecting: ['连接中', 'info'],
  live: ['实时', 'ok'],
  retrying: ['重连中', 'warn'],
  unauthorized: ['未授权', 'error'],
};

/** The state of `stream` (the log page's own by default): a page shows the stream it reads. */
export function StreamPill({ stream = logStream }: { stream?: LogStream } = {}) {
  const status = useStore(stream.status);
  const [text, tone] = STATUS_TEXT[status];
  return (
    <span class={`pill pill-${tone}`} data-testid="stream-status" data-status={status}>
      <span class="dot" />
      {text}
    </span>
  );
}

export function filterRecords(records: readonly LogRecord[], minLevel: string, source: string, query: string): LogRecord[] {
  const min = minLevel ? levelRank(minLevel) : -1;
  const q = query.trim().toLowerCase();
  return records.filter((r) => levelRank(r.level) >= min && (!source || r.source === source) && (!q || r.line.toLowerCase().includes(q)));
}

export default function LogsPage() {
  useStore(logStream.version);
  const [minLevel, setMinLevel] = useState('');
  const [source, setSource] = useState('');
  const [query, setQuery] = useState('');
  const [paused, setPaused] = useState<LogRecord[] | null>(null);
  const [follow, setFollow] = useState(true);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => logStream.start(), []);

  const all = logStream.records;
  const base = paused ?? all;
  const shown = useMemo(
    () => filterRecords(base, minLevel, source, query).slice(-SHOWN),
    [base, base.length, all.length, minLevel, source, query],
  );
  const newWhilePaused = paused ? Math.max(0, all.length - paused.length) : 0;
  const sources = [...logStream.sources].sort();

  useLayoutEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  });

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
    if (atBottom !== follow) setFollow(atBottom);
  };

  return (
    <>
      <PageHeader title="日志" sub="框架与应用的实时日志">
        <StreamPill />
      </PageHeader>
      <Card pad={false} class="log-card">
        <div class="toolbar">
          <select class="input" value={minLevel} onChange={(e) => setMinLevel((e.target as HTMLSelectElement).value)} aria-label="最低级别">
            <option value="">全部级别</option>
            <option value="DEBUG">DEBUG 及以上</option>
            <option value="INFO">INFO 及以上</option>
            <option value="WARN">WARN 及以上</option>
            <option value="ERROR">仅 ERROR</option>
          </select>
          <select class="input" value={source} onChange={(e) => setSource((e.target as HTMLSelectElement).value)} aria-label="来源">
            <option value="">全部来源</option>
            {sources.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
          <input
            class="input grow"
            type="search"
            placeholder="搜索日志内容"
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
          <Button
            size="sm"
            icon={paused ? 'play' : 'pause'}
            variant={paused ? 'primary' : 'default'}
            onClick={() => setPaused(paused ? null : [...all])}
            data-testid="log-pause"
          >
            {paused ? `继续${newWhilePaused ? `（${newWhilePaused} 条新日志）` : ''}` : '暂停'}
          </Button>
          <Button
            size="sm"
            icon="down"
            variant={follow ? 'primary' : 'default'}
            onClick={() => setFollow(!follow)}
            aria-pressed={follow ? 'true' : 'false'}
          >
            跟随
          </Button>
          <Button size="sm" icon="eraser" variant="ghost" onClick={() => logStream.clear()}>
            清屏
          </Button>
        </div>
        <div class="log-box" ref={box} onScroll={onScroll} data-testid="log-box" role="log">
          {shown.length === 0 ? (
            <Empty icon="logs" title={all.length === 0 ? '等待日志…' : '没有符合条件的日志'} />
          ) : (
            shown.map((r) => (
              <div class={`log-line lv-${r.level.toLowerCase()}`} key={r.seq || undefined} data-seq={r.seq}>
                <time title={formatDateTime(r.ts)}>{formatClock(r.ts, true)}</time>
                <span class="lv">{r.level}</span>
                <span class="src" title={r.source}>
                  {r.source}
                </span>
                <span class="msg">{r.message}</span>
              </div>
            ))
          )}
        </div>
        {!follow && shown.length > 0 && (
          <button type="button" class="jump" onClick={() => setFollow(true)}>
            <Icon name="down" size={14} /> 回到最新
          </button>
        )}
      </Card>
    </>
  );
}

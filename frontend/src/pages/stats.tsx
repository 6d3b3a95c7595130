import uPlot from 'uplot';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Card, Empty, ErrorNote, PageHeader, Skeleton, Tabs } from '../components/ui';
import { usePoll } from '../hooks';
import { fillBuckets, formatCount, formatDateTime, localMidnight, type SeriesBucket } from '../lib/format';
import type { SeriesAnswer, StatsAnswer } from '../lib/types';
import { api } from '../state';

type Range = '1h' | '24h' | '7d';
const RANGES: Record<Range, { span: number; bucket: number; label: string }> = {
  '1h': { span: 3600_000, bucket: 60_000, label: '近 1 小时' },
  '24h': { span: 86400_000, bucket: 3600_000, label: '近 24 小时' },
  '7d': { span: 7 * 86400_000, bucket: 6 * 3600_000, label: '近 7 天' },
};

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}

function axisTime(ms: number, bucketMs: number): string {
  const d = new Date(ms);
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  if (bucketMs >= 3 * 3600_000) return `${d.getMonth() + 1}/${d.getDate()}${d.getHours() ? ` ${hm}` : ''}`;
  return hm;
}

function SeriesChart({ buckets, bucketMs }: { buckets: SeriesBucket[]; bucketMs: number }) {
  const host = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const data: uPlot.AlignedData = [
      buckets.map((b) => b.ts / 1000),
      buckets.map((b) => b.events_in),
      buckets.map((b) => b.replies_out),
      buckets.map((b) => b.errors),
    ];
    const axis = { stroke: cssVar('--muted'), grid: { stroke: cssVar('--grid'), width: 1 }, ticks: { stroke: cssVar('--grid'), width: 1 } };
    const bars = uPlot.paths.bars?.({ size: [0.6, 24] });
    const opts: uPlot.Options = {
      width: el.clientWidth,
      height: 280,
      cursor: { points: { size: 6 } },
      legend: { show: true },
      scales: { x: { time: true }, y: { range: (_u, _min, max) => [0, Math.max(4, Math.ceil(max * 1.15))] } },
      axes: [
        { ...axis, values: (_u, vals) => vals.map((v) => axisTime(v * 1000, bucketMs)) },
        {
          ...axis,
          size: 48,
          incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 50000, 100000],
          values: (_u, vals) => vals.map((v) => formatCount(v)),
        },
      ],
      series: [
        { label: '时间', value: (_u, v) => (v == null ? '—' : formatDateTime(v * 1000)) },
        { label: '收到事件', stroke: cssVar('--primary'), width: 2, fill: cssVar('--primary-soft'), points: { show: false } },
        { label: '发出回复', stroke: cssVar('--success'), width: 2, points: { show: false } },
        { label: '发送失败', stroke: cssVar('--danger'), width: 1.5, paths: bars, fill: cssVar('--danger-soft'), points: { show: false } },
      ],
    };
    plot.current?.destroy();
    plot.current = new uPlot(opts, data, el);
    const ro = new ResizeObserver(() => plot.current?.setSize({ width: el.clientWidth, height: 280 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, [buckets, bucketMs]);
  return <div class="chart" ref={host} data-testid="series-chart" />;
}

function Totals({ stats }: { stats: StatsAnswer }) {
  const sum = (k: 'events_in' | 'replies_out' | 'errors') => stats.bots.reduce((a, b) => a + (Number(b[k]) || 0), 0);
  return (
    <div class="counters">
      <div class="counter">
        <span class="counter-value">{formatCount(sum('events_in'))}</span>
        <span class="counter-label">收到事件</span>
      </div>
      <div class="counter">
        <span class="counter-value">{formatCount(sum('replies_out'))}</span>
        <span class="counter-label">发出回复</span>
      </div>
      <div class="counter">
        <span class={`counter-value${sum('errors') ? ' text-error' : ''}`}>{formatCount(sum('errors'))}</span>
        <span class="counter-label">发送失败</span>
      </div>
    </div>
  );
}

export default function StatsPage() {
  const [range, setRange] = useState<Range>('24h');
  const today = usePoll((s) => api.get<StatsAnswer>('api/stats', { from_ms: localMidnight(new Date()) }, s), 30000);
  const r = RANGES[range];
  const [span, setSpan] = useState({ from: 0, to: 0 });
  const series = usePoll(
    (s) => {
      const to = Date.now();
      const from = to - r.span;
      setSpan({ from, to });
      return api.get<SeriesAnswer>('api/stats/series', { bucket_ms: r.bucket, from_ms: from }, s);
    },
    60000,
    range,
  );
  const buckets = series.data ? fillBuckets(series.data.buckets, span.from, span.to, r.bucket) : null;
  const stats = today.data;
  return (
    <>
      <PageHeader title="统计" sub="消息记录汇总（今日自本地零点起）" />
      <Card title="今日">
        {today.error && <ErrorNote>{today.error}</ErrorNote>}
        {stats ? <Totals stats={stats} /> : !today.error && <Skeleton lines={2} />}
      </Card>
      <Card
        title="趋势"
        extra={<Tabs value={range} onChange={setRange} items={(Object.keys(RANGES) as Range[]).map((k) => [k, RANGES[k].label])} />}
      >
        {series.error && <ErrorNote>{series.error}</ErrorNote>}
        {buckets ? <SeriesChart buckets={buckets} bucketMs={r.bucket} /> : !series.error && <Skeleton lines={4} />}
      </Card>
      <div class="grid-2">
        <Card title="按机器人（今日）" pad={false}>
          {stats && stats.bots.length === 0 ? (
            <Empty icon="bots" title="今日暂无数据" />
          ) : (
            <div class="table-wrap">
              <table class="table">
                <thead>
                  <tr>
                    <th>机器人</th>
                    <th class="num">收到事件</th>
                    <th class="num">发出回复</th>
                    <th class="num">发送失败</th>
                  </tr>
                </thead>
                <tbody>
                  {(stats?.bots ?? []).map((b) => (
                    <tr key={b.bot_id}>
                      <td class="mono">{b.bot_id}</td>
                      <td class="num">{formatCount(b.events_in)}</td>
                      <td class="num">{formatCount(b.replies_out)}</td>
                      <td class={`num${b.errors ? ' text-error' : ''}`}>{formatCount(b.errors)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </Card>
        <Card title="按应用（今日）" pad={false}>
          {stats && stats.apps.length === 0 ? (
            <Empty icon="apps" title="今日暂无应用回复" />
          ) : (
            <div class="table-wrap">
              <table class="table">
                <thead>
                  <tr>
                    <th>应用</th>
                    <th class="num">发出回复</th>
                    <th class="num">发送失败</th>
                  </tr>
                </thead>
                <tbody>
                  {(stats?.apps ?? []).map((a) => (
                    <tr key={a.app}>
                      <td>{a.app}</td>
                      <td class="num">{formatCount(a.replies_out)}</td>
                      <td class={`num${a.errors ? ' text-error' : ''}`}>{formatCount(a.errors)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </Card>
      </div>
    </>
  );
}

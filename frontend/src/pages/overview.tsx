import { Icon } from '../components/icons';
import { Avatar, Card, Empty, ErrorNote, Meter, Note, PageHeader, Skeleton, StateBadge, Tag } from '../components/ui';
import { usePoll } from '../hooks';
import { formatBytes, formatCount, formatPercent, formatUptime, localMidnight, ratioPercent } from '../lib/format';
import { servingApps } from '../lib/refused';
import { hrefOf } from '../lib/router';
import type { Overview, StatsAnswer } from '../lib/types';
import { api, overview, useStore } from '../state';

function Metric({ label, value, sub, icon }: { label: string; value: string; sub?: string; icon: Parameters<typeof Icon>[0]['name'] }) {
  return (
    <div class="metric">
      <span class="metric-icon">
        <Icon name={icon} size={18} />
      </span>
      <div>
        <div class="metric-label">{label}</div>
        <div class="metric-value">{value}</div>
        {sub && <div class="metric-sub">{sub}</div>}
      </div>
    </div>
  );
}

function TodayCounters() {
  const stats = usePoll((signal) => api.get<StatsAnswer>('api/stats', { from_ms: localMidnight(new Date()) }, signal), 30000);
  const bots = stats.data?.bots ?? [];
  const sum = (k: 'events_in' | 'replies_out' | 'errors') => bots.reduce((a, b) => a + (Number(b[k]) || 0), 0);
  return (
    <Card
      title="今日消息"
      extra={
        <a class="link" href={hrefOf('statistics')}>
          查看统计
        </a>
      }
    >
      {stats.error && <ErrorNote>{stats.error}</ErrorNote>}
      <div class="counters">
        <div class="counter">
          <span class="counter-value" data-testid="today-in">
            {stats.data ? formatCount(sum('events_in')) : '—'}
          </span>
          <span class="counter-label">收到事件</span>
        </div>
        <div class="counter">
          <span class="counter-value">{stats.data ? formatCount(sum('replies_out')) : '—'}</span>
          <span class="counter-label">发出回复</span>
        </div>
        <div class="counter">
          <span class={`counter-value${sum('errors') > 0 ? ' text-error' : ''}`}>{stats.data ? formatCount(sum('errors')) : '—'}</span>
          <span class="counter-label">发送失败</span>
        </div>
      </div>
    </Card>
  );
}

function SystemCard({ ov }: { ov: Overview }) {
  const s = ov.sys;
  const memPct = ratioPercent(s.mem_used, s.mem_total);
  return (
    <Card title="系统">
      <div class="sys">
        <div class="sys-row">
          <div class="sys-label">
            <Icon name="cpu" size={16} /> 处理器
            <span class="muted">{s.cpu_cores} 核</span>
          </div>
          <Meter value={s.cpu_percent} />
          <span class="sys-num">{formatPercent(s.cpu_percent)}</span>
        </div>
        <div class="sys-row">
          <div class="sys-label">
            <Icon name="memory" size={16} /> 内存
          </div>
          <Meter value={memPct} />
          <span class="sys-num">
            {formatBytes(s.mem_used)} / {formatBytes(s.mem_total)}
          </span>
        </div>
        <dl class="kv">
          <dt>框架进程内存</dt>
          <dd>{formatBytes(s.proc_mem)}</dd>
          <dt>框架进程 CPU</dt>
          <dd>{formatPercent(s.proc_cpu)}</dd>
          <dt>数据库</dt>
          <dd data-testid="db-usage">
            {s.db_budget_bytes
              ? `${formatBytes(s.db_used_bytes ?? 0)} / 预算 ${formatBytes(s.db_budget_bytes)}`
              : s.db_used_bytes
                ? formatBytes(s.db_used_bytes)
                : '—'}
          </dd>
          <dt>操作系统</dt>
          <dd>{s.os || '—'}</dd>
        </dl>
      </div>
    </Card>
  );
}

let rendered = false;

// The browser test reads this mark to hold the first render to its budget.
function markFirstRender() {
  if (rendered) return;
  rendered = true;
  requestAnimationFrame(() => performance.mark('talvik-overview-rendered'));
}

export function OverviewPage() {
  const { data: ov, error } = useStore(overview);
  if (!ov) {
    return (
      <>
        <PageHeader title="概览" />
        {error ? (
          <ErrorNote>{error}</ErrorNote>
        ) : (
          <Card>
            <Skeleton lines={4} />
          </Card>
        )}
      </>
    );
  }
  markFirstRender();
  const running = ov.bots.filter((b) => b.state === 'running').length;
  const appsRunning = ov.apps.filter((a) => a.state === 'running').length;
  const failedApps = ov.apps.filter((a) => a.state === 'failed' && !a.refused);
  const refused = ov.apps.filter((a) => a.refused);
  const warned = ov.apps.filter((a) => (a.warnings?.length ?? 0) > 0);
  return (
    <>
      <PageHeader title="概览" sub={`Talvik 框架 ${ov.framework_version}`} />
      {error && <ErrorNote>{error}（显示的是上次获取的数据）</ErrorNote>}
      <div class="metrics" data-testid="overview-metrics">
        <Metric icon="bots" label="机器人" value={`${running} / ${ov.bots.length}`} sub="运行中 / 全部" />
        <Metric icon="apps" label="应用" value={`${appsRunning} / ${ov.apps.length}`} sub="运行中 / 全部" />
        <Metric icon="clock" label="已运行" value={formatUptime(ov.uptime_ms)} sub={ov.dev_mode ? '开发者模式' : '标准模式'} />
        <Metric
          icon="cpu"
          label="处理器"
          value={formatPercent(ov.sys.cpu_percent)}
          sub={`内存 ${formatPercent(ratioPercent(ov.sys.mem_used, ov.sys.mem_total))}`}
        />
      </div>
      {failedApps.length > 0 && (
        <ErrorNote>
          {failedApps.length} 个应用加载失败：{failedApps.map((a) => a.name).join('、')}（
          <a class="link" href={hrefOf('apps')}>
            前往应用
          </a>
          ）
        </ErrorNote>
      )}
      {refused.length > 0 && (
        <div data-testid="overview-refused">
          <ErrorNote>
            {refused.length} 个应用包被拒绝，未安装：{refused.map((a) => a.name).join('、')}（
            <a class="link" href={hrefOf('apps')}>
              查看原因与修复命令
            </a>
            ）
          </ErrorNote>
        </div>
      )}
      {warned.length > 0 && (
        <Note tone="warn">
          {warned.length} 个应用有提醒：{warned.map((a) => `${a.name}（${a.warnings?.join('；')}）`).join('、')}
        </Note>
      )}
      <div class="grid-2">
        <Card
          title="机器人"
          extra={
            <a class="link" href={hrefOf('bots')}>
              管理
            </a>
          }
          pad={false}
        >
          {ov.bots.length === 0 ? (
            <Empty icon="bots" title="还没有机器人">
              <a class="btn btn-primary btn-sm" href={hrefOf('bots')}>
                添加机器人
              </a>
            </Empty>
          ) : (
            <ul class="list" data-testid="overview-bots">
              {ov.bots.map((b) => (
                <li class="list-row" key={b.bot_id}>
                  <Avatar src={b.avatar} name={b.nickname || b.bot_id} />
                  <div class="list-main">
                    <div class="list-title">
                      <span>{b.nickname || '未获取昵称'}</span>
                      {b.sandbox && <Tag tone="warn">沙箱</Tag>}
                    </div>
                    <div class="list-sub mono">{b.bot_id}</div>
                    {b.state === 'fatal' && b.detail && <div class="list-sub text-error">{b.detail}</div>}
                    {servingApps(b.apps, ov.apps).length > 0 && (
                      <div class="chips">
                        {servingApps(b.apps, ov.apps).map((a) => (
                          <Tag key={a}>{a}</Tag>
                        ))}
                      </div>
                    )}
                  </div>
                  <StateBadge kind="bot" state={b.state} />
                </li>
              ))}
            </ul>
          )}
        </Card>
        <div class="stack">
          <TodayCounters />
          <SystemCard ov={ov} />
        </div>
      </div>
    </>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { Button, Card, Empty, ErrorNote, Field, Modal, PageHeader, Tabs, Tag } from '../components/ui';
import { Poller } from '../lib/poller';
import { rawText, type EventRow } from '../lib/events';
import { formatDateTime, formatEventTime } from '../lib/format';
import { lookup, type EventsTab, type MessageStatus, type Scene, type Tone } from '../lib/states';
import type { MessageRow, RecentEventsAnswer } from '../lib/types';
import { UnauthorizedError } from '../lib/api';
import { api, eventStream, overview, reportAnswer, reportError, useStore } from '../state';
import { StreamPill } from './logs';

const SCENES: Record<Scene, string> = {
  group: '群聊',
  c2c: '单聊',
  channel: '频道',
  direct: '频道私信',
  interaction: '互动',
  audit: '审核',
};

const STATUS: Record<MessageStatus, [string, Tone]> = {
  received: ['已接收', 'info'],
  sent: ['已发送', 'ok'],
  pending: ['审核中', 'warn'],
  error: ['失败', 'error'],
};

const EVENT_TYPES = [
  'C2C_MESSAGE_CREATE',
  'GROUP_AT_MESSAGE_CREATE',
  'GROUP_MESSAGE_CREATE',
  'AT_MESSAGE_CREATE',
  'MESSAGE_CREATE',
  'DIRECT_MESSAGE_CREATE',
  'INTERACTION_CREATE',
  'FRIEND_ADD',
  'FRIEND_DEL',
  'C2C_MSG_RECEIVE',
  'C2C_MSG_REJECT',
  'GROUP_ADD_ROBOT',
  'GROUP_DEL_ROBOT',
  'GROUP_MSG_RECEIVE',
  'GROUP_MSG_REJECT',
  'GROUP_MEMBER_ADD',
  'GROUP_MEMBER_REMOVE',
  'MESSAGE_AUDIT_PASS',
  'MESSAGE_AUDIT_REJECT',
  'GROUP_JOIN_REQUEST',
];

function LiveEvents() {
  useStore(eventStream.version);
  const [bot, setBot] = useState('');
  const [open, setOpen] = useState<EventRow | null>(null);
  useEffect(() => eventStream.start(), []);
  const rows = eventStream.events
    .filter((e) => !bot || e.bot === bot)
    .slice(-300)
    .reverse();
  const bots = [...new Set(eventStream.events.map((e) => e.bot))].filter(Boolean).sort();
  const now = new Date();
  return (
    <Card pad={false}>
      <div class="toolbar">
        <select class="input" value={bot} onChange={(e) => setBot((e.target as HTMLSelectElement).value)} aria-label="机器人">
          <option value="">全部机器人</option>
          {bots.map((b) => (
            <option key={b} value={b}>
              {b}
            </option>
          ))}
        </select>
        <span class="spacer" />
        <span class="muted small">来自实时事件流，最新在前</span>
      </div>
      {rows.length === 0 ? (
        <Empty icon="events" title="还没有事件">
          <p class="muted">机器人收到 QQ 事件后会实时出现在这里。</p>
        </Empty>
      ) : (
        <div class="table-wrap">
          <table class="table table-hover" data-testid="live-events">
            <thead>
              <tr>
                <th>时间</th>
                <th>类型</th>
                <th>机器人</th>
                <th>场景</th>
                <th>发送者</th>
                <th>摘要</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((e) => (
                <tr key={`${e.seq}-${e.id}`} onClick={() => setOpen(e)} tabIndex={0} onKeyDown={(k) => k.key === 'Enter' && setOpen(e)}>
                  <td class="nowrap" title={formatDateTime(e.ts)}>
                    {formatEventTime(e.ts, now)}
                  </td>
                  <td>
                    <span class="mono small">{e.t}</span>
                  </td>
                  <td class="mono small">{e.bot}</td>
                  <td>{lookup(SCENES, e.scene) ?? e.scene}</td>
                  <td class="ellipsis" title={e.sender}>
                    {e.senderName || e.sender || '—'}
                  </td>
                  <td class="ellipsis wide-cell" title={e.summary}>
                    {e.summary || <span class="muted">—</span>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {open && (
        <Modal title={`事件 ${open.t}`} onClose={() => setOpen(null)} wide>
          <dl class="kv">
            <dt>事件 ID</dt>
            <dd class="mono">{open.id || '—'}</dd>
            <dt>机器人</dt>
            <dd class="mono">{open.bot}</dd>
            <dt>场景</dt>
            <dd>{lookup(SCENES, open.scene) ?? open.scene}</dd>
            <dt>来源</dt>
            <dd class="mono">{open.target || '—'}</dd>
            <dt>发送者</dt>
            <dd>
              {open.senderName} <span class="mono muted">{open.sender}</span>
            </dd>
            <dt>摘要</dt>
            <dd>{open.summary || '—'}</dd>
          </dl>
          <div class="field-label">原始载荷</div>
          <pre class="code">{rawText(open.raw)}</pre>
        </Modal>
      )}
    </Card>
  );
}

// The message log, polled with after_ms = the previous answer's server_now_ms so that each
// row arrives exactly once.
function MessageLog() {
  const [rows, setRows] = useState<MessageRow[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const after = useRef<number | null>(null);
  useEffect(() => {
    const p = new Poller<RecentEventsAnswer>(
      (signal) =>
        api.get<RecentEventsAnswer>(
          'api/events/recent',
          after.current === null ? { limit: 100 } : { after_ms: after.current, limit: 200 },
          signal,
        ),
      {
        intervalMs: 4000,
        onData: (a) => {
          after.current = a.server_now_ms;
          setLoaded(true);
          setError(null);
          if (a.rows.length) setRows((old) => [...a.rows, ...old].slice(0, 500));
        },
        onError: (e) => {
          if (!(e instanceof UnauthorizedError)) setError((e as Error).message);
        },
        isPaused: () => document.hidden,
      },
    );
    void p.start();
    return () => p.stop();
  }, []);
  const now = new Date();
  return (
    <Card pad={false}>
      {error && (
        <div class="card-body">
          <ErrorNote>{error}</ErrorNote>
        </div>
      )}
      {loaded && rows.length === 0 ? (
        <Empty icon="events" title="暂无消息记录" />
      ) : (
        <div class="table-wrap">
          <table class="table" data-testid="message-log">
            <thead>
              <tr>
                <th>时间</th>
                <th>方向</th>
                <th>机器人</th>
                <th>应用</th>
                <th>场景</th>
                <th>对象</th>
                <th>状态</th>
                <th>详情</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => {
                const [label, tone] = lookup(STATUS, r.status) ?? [r.status ?? '—', 'muted'];
                return (
                  <tr key={`${r.ts}-${i}-${r.correlation_id ?? ''}`}>
                    <td class="nowrap" title={formatDateTime(r.ts)}>
                      {formatEventTime(r.ts, now)}
                    </td>
                    <td>{r.direction === 'in' ? <Tag tone="info">收</Tag> : r.direction === 'out' ? <Tag tone="accent">发</Tag> : '—'}</td>
                    <td class="mono small">{r.bot_id ?? '—'}</td>
                    <td>{r.app ?? <span class="muted">—</span>}</td>
                    <td>{lookup(SCENES, r.scene) ?? r.scene ?? '—'}</td>
                    <td class="mono small ellipsis" title={r.target ?? ''}>
                      {r.target || '—'}
                    </td>
                    <td>
                      <Tag tone={tone}>{label}</Tag>
                    </td>
                    <td class="ellipsis wide-cell" title={r.detail ?? ''}>
                      {r.detail ?? <span class="muted">—</span>}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}

function InjectModal({ onClose }: { onClose: () => void }) {
  const { data: ov } = useStore(overview);
  const [bot, setBot] = useState(ov?.bots[0]?.bot_id ?? '');
  const [type, setType] = useState('GROUP_AT_MESSAGE_CREATE');
  // `id` is the message id an app replies to: without it a reply cannot be passive and goes
  // out as an active message. A fresh one per opening starts with an unused reply credential.
  const [data, setData] = useState(
    () =>
      `{\n  "id": "debug-msg-${Date.now()}",\n  "content": "你好",\n  "group_openid": "debug-group",\n  "author": { "member_openid": "debug-user" }\n}`,
  );
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    let payload: unknown = null;
    if (data.trim()) {
      try {
        payload = JSON.parse(data);
      } catch {
        setError('载荷不是合法的 JSON');
        return;
      }
    }
    setBusy(true);
    setError(null);
    try {
      const res = await api.action('api/debug/inject', { bot_id: bot, event_type: type, data: payload });
      if (res.ok) {
        reportAnswer(res);
        onClose();
      } else setError(res.detail);
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title="注入测试事件"
      onClose={onClose}
      wide
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" icon="inject" busy={busy} onClick={submit} data-testid="inject-submit">
            注入
          </Button>
        </>
      }
    >
      <div class="form">
        <p class="muted small">构造一条网关事件送入事件管道，用于在没有 QQ 流量时调试应用。</p>
        <div class="form-row">
          <Field label="机器人">
            <select class="input" name="inject-bot" value={bot} onChange={(e) => setBot((e.target as HTMLSelectElement).value)}>
              {(ov?.bots ?? []).map((b) => (
                <option key={b.bot_id} value={b.bot_id}>
                  {b.nickname ? `${b.nickname}（${b.bot_id}）` : b.bot_id}
                </option>
              ))}
            </select>
          </Field>
          <Field label="事件类型">
            <select class="input" name="inject-type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
              {EVENT_TYPES.map((t) => (
                <option key={t} value={t}>
                  {t}
                </option>
              ))}
            </select>
          </Field>
        </div>
        <Field label="载荷 d（JSON）">
          <textarea
            class="input mono"
            name="inject-data"
            rows={8}
            spellcheck={false}
            value={data}
            onInput={(e) => setData((e.target as HTMLTextAreaElement).value)}
          />
        </Field>
        {error && <ErrorNote>{error}</ErrorNote>}
      </div>
    </Modal>
  );
}

export default function EventsPage() {
  const [tab, setTab] = useState<EventsTab>('live');
  const [inject, setInject] = useState(false);
  return (
    <>
      <PageHeader title="事件" sub="机器人收到的事件与消息记录">
        <StreamPill stream={eventStream} />
        <Button icon="inject" onClick={() => setInject(true)} data-testid="inject-open">
          注入测试事件
        </Button>
      </PageHeader>
      <Tabs
        value={tab}
        onChange={setTab}
        items={[
          ['live', '实时事件'],
          ['log', '消息记录'],
        ]}
      />
      {tab === 'live' ? <LiveEvents /> : <MessageLog />}
      {inject && <InjectModal onClose={() => setInject(false)} />}
    </>
  );
}

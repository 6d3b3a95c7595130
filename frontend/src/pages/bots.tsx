import { useState } from 'preact/hooks';
import {
  Avatar,
  Button,
  Card,
  Confirm,
  Empty,
  ErrorNote,
  Field,
  Modal,
  Note,
  PageHeader,
  Skeleton,
  StateBadge,
  Switch,
  Tag,
} from '../components/ui';
import { DEFAULT_INTENTS, INTENT_GROUPS, hasBit, intentLabels } from '../lib/intents';
import { servingApps } from '../lib/refused';
import { LIVE_BOT_STATES, type BotAction } from '../lib/states';
import type { ActionAnswer, BotEntry, Transport } from '../lib/types';
import { api, overview, overviewPoller, reportAnswer, reportError, useStore } from '../state';

function IntentPicker({ value, onChange }: { value: number; onChange: (bits: number) => void }) {
  return (
    <div class="intent-grid" role="group" aria-label="事件订阅">
      {INTENT_GROUPS.map((g) => {
        const on = hasBit(value, g.bit);
        return (
          <label class={`intent${on ? ' on' : ''}`} key={g.name} title={g.hint}>
            <input
              type="checkbox"
              name={`intent-${g.name}`}
              checked={on}
              onChange={() => onChange(on ? value - 2 ** g.bit : value + 2 ** g.bit)}
            />
            <span class="intent-label">{g.label}</span>
            <span class="intent-name mono">{g.name}</span>
          </label>
        );
      })}
    </div>
  );
}

// The address to paste into QQ's console: the panel's own origin, which a reverse proxy in
// front of it makes public.
function callbackUrl(path: string) {
  return `${window.location.origin}${path}`;
}

function TransportPicker({ value, onChange, id }: { value: Transport; onChange: (t: Transport) => void; id: string }) {
  return (
    <Field
      label="事件接收方式"
      hint={value === 'webhook' ? 'QQ 以 HTTP 回调推送事件，需公网 HTTPS 地址（反向代理）' : '框架连接 QQ 的 WebSocket 网关'}
    >
      <select
        class="input"
        id={id}
        name="transport"
        value={value}
        onChange={(e) => onChange((e.target as HTMLSelectElement).value as Transport)}
      >
        <option value="websocket">WebSocket 网关</option>
        <option value="webhook">Webhook（HTTP 回调）</option>
      </select>
    </Field>
  );
}

function CallbackNote({ botId }: { botId: string }) {
  const path = `/webhook/qq/${botId.trim() || '<AppID>'}`;
  return (
    <Note>
      在 QQ 开放平台 → 开发设置 → 回调配置中填写 <span class="mono">{callbackUrl(path)}</span>
      （经反向代理对外提供 HTTPS 时换成公网域名），只需转发 /webhook/qq 路径。
    </Note>
  );
}

function CreateBot({ onClose }: { onClose: () => void }) {
  const [botId, setBotId] = useState('');
  const [secret, setSecret] = useState('');
  const [sandbox, setSandbox] = useState(false);
  const [transport, setTransport] = useState<Transport>('websocket');
  const [intents, setIntents] = useState(DEFAULT_INTENTS);
  const [busy, setBusy] = useState(false);
  const [stage, setStage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const submit = async (e?: Event) => {
    e?.preventDefault();
    setError(null);
    setBusy(true);
    try {
      // The credentials are tried against QQ first, so a typo never becomes a stored bot.
      setStage('正在验证 QQ 凭证…');
      const check = await api.action('api/setup/qq-credential-check', { bot_id: botId, app_secret: secret });
      if (!check.ok) {
        setError(check.detail);
        return;
      }
      setStage('凭证有效，正在创建…');
      const res = await api.action('api/bots/create', { bot_id: botId.trim(), app_secret: secret.trim(), sandbox, intents, transport });
      void overviewPoller.refresh();
      if (!res.ok) {
        setError(res.detail);
        return;
      }
      reportAnswer(res);
      onClose();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
      setStage(null);
    }
  };

  return (
    <Modal
      title="添加机器人"
      onClose={onClose}
      wide
      footer={
        <>
          {stage && <span class="muted small">{stage}</span>}
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={submit} data-testid="create-submit">
            验证并创建
          </Button>
        </>
      }
    >
      <form class="form" onSubmit={submit}>
        <div class="form-row">
          <Field label="AppID" hint="QQ 开放平台 → 机器人 → 开发设置">
            <input
              class="input mono"
              name="bot_id"
              inputMode="numeric"
              autocomplete="off"
              value={botId}
              onInput={(e) => setBotId((e.target as HTMLInputElement).value)}
            />
          </Field>
          <Field label="AppSecret" hint="仅保存在本机框架中">
            <input
              class="input mono"
              name="app_secret"
              type="password"
              autocomplete="new-password"
              value={secret}
              onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
            />
          </Field>
        </div>
        <div class="form-inline">
          <Switch checked={sandbox} onChange={setSandbox} label="沙箱环境" id="sandbox" />
          <label for="sandbox">沙箱环境</label>
          <span class="muted small">仅在 QQ 沙箱中测试时开启</span>
        </div>
        <TransportPicker value={transport} onChange={setTransport} id="transport" />
        {transport === 'webhook' && <CallbackNote botId={botId} />}
        <div>
          <div class="field-label">事件订阅</div>
          <IntentPicker value={intents} onChange={setIntents} />
        </div>
        {error && <ErrorNote>{error}</ErrorNote>}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}

function EditBot({ bot, onClose }: { bot: BotEntry; onClose: () => void }) {
  const [secret, setSecret] = useState('');
  const [sandbox, setSandbox] = useState(bot.sandbox);
  const [transport, setTransport] = useState<Transport>(bot.transport ?? 'websocket');
  const [intents, setIntents] = useState(bot.intents);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const body: Record<string, unknown> = { bot_id: bot.bot_id };
  if (secret.trim()) body.app_secret = secret.trim();
  if (sandbox !== bot.sandbox) body.sandbox = sandbox;
  if (intents !== bot.intents) body.intents = intents;
  if (transport !== (bot.transport ?? 'websocket')) body.transport = transport;
  const changed = Object.keys(body).length > 1;

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      const res = await api.action('api/bots/update', body);
      void overviewPoller.refresh();
      if (!res.ok) setError(res.detail);
      else {
        reportAnswer(res);
        onClose();
      }
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title={`编辑机器人 ${bot.bot_id}`}
      onClose={onClose}
      wide
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} disabled={!changed} onClick={submit}>
            保存
          </Button>
        </>
      }
    >
      <div class="form">
        <Field label="新的 AppSecret" hint="留空则不修改">
          <input
            class="input mono"
            type="password"
            autocomplete="new-password"
            value={secret}
            onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
          />
        </Field>
        <div class="form-inline">
          <Switch checked={sandbox} onChange={setSandbox} label="沙箱环境" id="edit-sandbox" />
          <label for="edit-sandbox">沙箱环境</label>
        </div>
        <TransportPicker value={transport} onChange={setTransport} id="edit-transport" />
        {transport === 'webhook' && <CallbackNote botId={bot.bot_id} />}
        <div>
          <div class="field-label">事件订阅</div>
          <IntentPicker value={intents} onChange={setIntents} />
        </div>
        {bot.state !== 'stopped' && <Note>保存后会话将自动重建。</Note>}
        {error && <ErrorNote>{error}</ErrorNote>}
      </div>
    </Modal>
  );
}

function BotRow({ bot, onEdit, onDelete }: { bot: BotEntry; onEdit: () => void; onDelete: () => void }) {
  const [busy, setBusy] = useState<BotAction | null>(null);
  const control = async (action: BotAction) => {
    setBusy(action);
    try {
      const res = await api.action<ActionAnswer>('api/bots/control', { bot_id: bot.bot_id, action });
      reportAnswer(res);
      await overviewPoller.refresh();
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(null);
    }
  };
  const live = LIVE_BOT_STATES.includes(bot.state);
  const labels = intentLabels(bot.intents);
  return (
    <div class="bot-row" data-bot={bot.bot_id}>
      <div class="bot-id">
        <Avatar src={bot.avatar} name={bot.nickname || bot.bot_id} size={42} />
        <div class="list-main">
          <div class="list-title">
            <span>{bot.nickname || '未获取昵称'}</span>
            {bot.sandbox && <Tag tone="warn">沙箱</Tag>}
            {bot.transport === 'webhook' && <Tag>Webhook</Tag>}
          </div>
          <div class="list-sub mono">{bot.bot_id}</div>
          {bot.callback_path && (
            <div class="list-sub mono" title="填入 QQ 开放平台的回调地址" data-testid="callback-url">
              {callbackUrl(bot.callback_path)}
            </div>
          )}
        </div>
      </div>
      <div class="bot-state">
        <StateBadge kind="bot" state={bot.state} />
        {bot.detail && <div class="list-sub text-error">{bot.detail}</div>}
      </div>
      <div class="bot-meta">
        <div class="chips" title={labels.join('、')}>
          {labels.length === 0 ? <span class="muted small">未订阅事件</span> : labels.slice(0, 3).map((l) => <Tag key={l}>{l}</Tag>)}
          {labels.length > 3 && <Tag>+{labels.length - 3}</Tag>}
        </div>
        <div class="list-sub">{bot.apps.length ? `应用：${bot.apps.join('、')}` : '没有应用接收此机器人的事件'}</div>
      </div>
      <div class="row-actions">
        {live ? (
          <Button size="sm" icon="stop" busy={busy === 'stop'} onClick={() => control('stop')}>
            停止
          </Button>
        ) : (
          <Button size="sm" icon="play" variant="primary" busy={busy === 'start'} onClick={() => control('start')}>
            启动
          </Button>
        )}
        <Button size="sm" icon="edit" variant="ghost" onClick={onEdit} aria-label="编辑">
          编辑
        </Button>
        <Button size="sm" icon="trash" variant="ghost" onClick={onDelete} aria-label="删除" class="btn btn-ghost btn-sm danger-text">
          删除
        </Button>
      </div>
    </div>
  );
}

export default function BotsPage() {
  const { data: ov, error } = useStore(overview);
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<BotEntry | null>(null);
  const [deleting, setDeleting] = useState<BotEntry | null>(null);

  const doDelete = async (bot: BotEntry) => {
    try {
      const res = await api.action('api/bots/delete', { bot_id: bot.bot_id });
      reportAnswer(res);
      if (res.ok) setDeleting(null);
      await overviewPoller.refresh();
    } catch (e) {
      reportError(e);
    }
  };

  return (
    <>
      <PageHeader title="机器人" sub="管理本节点上运行的 QQ 机器人">
        <Button variant="primary" icon="plus" onClick={() => setCreating(true)} data-testid="bot-create">
          添加机器人
        </Button>
      </PageHeader>
      {error && <ErrorNote>{error}</ErrorNote>}
      <Card pad={false}>
        {!ov ? (
          <div class="card-body">
            <Skeleton />
          </div>
        ) : ov.bots.length === 0 ? (
          <Empty icon="bots" title="还没有机器人">
            <p class="muted">添加机器人需要 QQ 开放平台的 AppID 与 AppSecret。</p>
            <p class="muted" data-testid="bots-demo-hint">
              还没有 QQ 账号？在源码目录运行 <code>make demo</code>：本机模拟 QQ，带一个机器人与 echo 应用，可直接试用（已安装的节点见
              /usr/share/doc/talvik/docs/operations.md）。
            </p>
            <Button variant="primary" icon="plus" onClick={() => setCreating(true)}>
              添加机器人
            </Button>
          </Empty>
        ) : (
          <div class="bot-list" data-testid="bot-list">
            {ov.bots.map((b) => (
              <BotRow
                key={b.bot_id}
                bot={{ ...b, apps: servingApps(b.apps, ov.apps) }}
                onEdit={() => setEditing(b)}
                onDelete={() => setDeleting(b)}
              />
            ))}
          </div>
        )}
      </Card>
      {creating && <CreateBot onClose={() => setCreating(false)} />}
      {editing && <EditBot bot={editing} onClose={() => setEditing(null)} />}
      {deleting && (
        <Confirm title="删除机器人" danger confirmText="删除" onClose={() => setDeleting(null)} onConfirm={() => doDelete(deleting)}>
          <p>
            确定删除机器人 <strong class="mono">{deleting.bot_id}</strong> 吗？
          </p>
          <p class="muted small">会话将停止，面板保存的配置将被删除；重启后也不会再加载。</p>
        </Confirm>
      )}
    </>
  );
}

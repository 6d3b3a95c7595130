import { useState } from 'preact/hooks';
import { Icon } from '../components/icons';
import { Markdown } from '../components/markdown';
import { SettingsFrame } from '../components/settings-frame';
import { Avatar, Button, Card, Empty, ErrorNote, Field, Modal, Note, PageHeader, Skeleton, StateBadge, Tag } from '../components/ui';
import { inFlightText, parseInFlight } from '../lib/inflight';
import { cpuText, filesUnheldText, parseCpuPercent } from '../lib/worker';
import { defaultLabel, refusedView } from '../lib/refused';
import type { AppAction, AppState, Isolation } from '../lib/states';
import { hrefOf } from '../lib/router';
import type { AppEntry, BotEntry } from '../lib/types';
import { api, devModePending, overview, overviewPoller, reportAnswer, reportError, useStore } from '../state';
import { useFormAction } from '../hooks';
import { DevTools } from './devtools';

const ACTION_LABELS: Record<AppAction, string> = { enable: '启用', disable: '停用', restart: '重启', stop: '停止' };

function actionsFor(state: AppState): AppAction[] {
  switch (state) {
    case 'running':
      return ['restart', 'stop', 'disable'];
    case 'starting':
      return ['stop', 'disable'];
    case 'disabled':
      return ['enable'];
    default: // failed, stopped
      return ['enable', 'disable'];
  }
}

function BindingsModal({ app, bots, onClose }: { app: AppEntry; bots: BotEntry[]; onClose: () => void }) {
  const known = bots.map((b) => b.bot_id);
  // Ids bound earlier but no longer configured stay visible, so saving does not drop them silently.
  const extra = app.bots.filter((id) => !known.includes(id));
  const [sel, setSel] = useState<string[]>(app.bots);
  const { busy, error, submit } = useFormAction();
  const toggle = (id: string) => setSel((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]));
  const save = () => submit('api/apps/bindings', { app: app.name, bots: sel }, onClose);
  return (
    <Modal
      title={`绑定机器人 · ${app.nickname || app.name}`}
      onClose={onClose}
      footer={
        <>
          <Button onClick={() => setSel([])} variant="ghost">
            全部清除
          </Button>
          <span class="spacer" />
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={save}>
            保存
          </Button>
        </>
      }
    >
      <Note>不勾选任何机器人时，应用接收所有机器人的事件。</Note>
      <div class="check-list">
        {[...known, ...extra].map((id) => {
          const bot = bots.find((b) => b.bot_id === id);
          return (
            <label class="check" key={id}>
              <input type="checkbox" checked={sel.includes(id)} onChange={() => toggle(id)} />
              <span class="mono">{id}</span>
              {bot?.nickname && <span class="muted">{bot.nickname}</span>}
              {!bot && <Tag tone="warn">未注册</Tag>}
            </label>
          );
        })}
        {known.length + extra.length === 0 && <p class="muted">还没有机器人。</p>}
      </div>
      {error && <ErrorNote>{error}</ErrorNote>}
    </Modal>
  );
}

function MetaModal({ app, onClose }: { app: AppEntry; onClose: () => void }) {
  const [nickname, setNickname] = useState(app.nickname);
  const [description, setDescription] = useState(app.description);
  const [icon, setIcon] = useState(app.icon.startsWith('data:') ? '' : app.icon);
  const { busy, error, submit } = useFormAction();
  const save = () => {
    // The stored object is replaced as a whole: an emptied field goes back to the manifest.
    const body: Record<string, string> = { name: app.name };
    if (nickname.trim()) body.nickname = nickname.trim();
    if (description.trim()) body.description = description.trim();
    if (icon.trim()) body.icon = icon.trim();
    return submit('api/apps/meta', body, onClose);
  };
  return (
    <Modal
      title={`展示信息 · ${app.name}`}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={save}>
            保存
          </Button>
        </>
      }
    >
      <div class="form">
        <Field label="显示名称" hint="最多 32 个字符">
          <input class="input" maxLength={32} value={nickname} onInput={(e) => setNickname((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="简介">
          <textarea class="input" rows={3} value={description} onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
        </Field>
        <Field label="图标地址" hint="https:// 地址或 data:image/… 数据；留空使用应用自带图标">
          <input class="input mono" value={icon} onInput={(e) => setIcon((e.target as HTMLInputElement).value)} />
        </Field>
        {error && <ErrorNote>{error}</ErrorNote>}
      </div>
    </Modal>
  );
}

function AppCard({
  app,
  bots,
  onBind,
  onMeta,
  onUsage,
  onSettings,
}: {
  app: AppEntry;
  bots: BotEntry[];
  onBind: () => void;
  onMeta: () => void;
  onUsage: () => void;
  onSettings: () => void;
}) {
  const [busy, setBusy] = useState<AppAction | 'isolation' | null>(null);
  const [showTools, setShowTools] = useState(false);
  const run = async (action: AppAction) => {
    setBusy(action);
    try {
      const res = await api.action('api/apps/control', { app: app.name, action });
      reportAnswer(res);
      await overviewPoller.refresh();
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(null);
    }
  };
  // The operator's per-app mode; it takes effect at the next load, so the app is restarted.
  const switchIsolation = async (mode: Isolation) => {
    setBusy('isolation');
    try {
      reportAnswer(await api.action('api/apps/isolation', { app: app.name, mode }));
      if (app.state === 'running') reportAnswer(await api.action('api/apps/control', { app: app.name, action: 'restart' }));
      await overviewPoller.refresh();
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(null);
    }
  };
  const display = app.nickname || app.name;
  const boundNames = app.bots.map((id) => bots.find((b) => b.bot_id === id)?.nickname || id);
  return (
    <article class="app-card" data-app={app.name} data-state={app.state}>
      <header class="app-head">
        <Avatar src={app.icon} name={display} size={48} />
        <div class="list-main">
          <div class="list-title">
            <span class="app-name">{display}</span>
            {app.is_dev && <Tag tone="info">开发中</Tag>}
            {app.origin && app.origin !== 'local' && <Tag tone="accent">{app.origin === 'store' ? '商店' : app.origin}</Tag>}
          </div>
          <div class="list-sub">
            <span class="mono">{app.name}</span>
            {app.version && <span> · v{app.version}</span>}
            {app.author && <span> · {app.author}</span>}
          </div>
        </div>
        <StateBadge kind="app" state={app.state} />
      </header>
      {app.state === 'failed' && app.detail && <ErrorNote>{app.detail}</ErrorNote>}
      <Warnings list={app.warnings} />
      {(app.dropped_events ?? 0) > 0 && (
        <Note tone="warn">
          <span data-testid="app-dropped">
            队列已满丢弃了 {app.dropped_events} 个事件：应用处理不过来（回复请用不等待的 call_async，或在清单中设置 concurrency）
          </span>
        </Note>
      )}
      <IsolationLine app={app} onSwitch={switchIsolation} busy={busy === 'isolation'} />
      <InFlight app={app} />
      <CpuShare app={app} />
      <p class="app-desc">{app.description || <span class="muted">没有简介</span>}</p>
      <div class="app-meta">
        <span class="muted small">
          <Icon name="link" size={14} /> {app.bots.length === 0 ? '接收全部机器人的事件' : `绑定：${boundNames.join('、')}`}
        </span>
        {app.tools.length > 0 && (
          <button type="button" class="link small" onClick={() => setShowTools(!showTools)}>
            {app.tools.length} 个工具 {showTools ? '▴' : '▾'}
          </button>
        )}
      </div>
      {showTools && (
        <ul class="tools">
          {app.tools.map((t) => (
            <li key={t.name}>
              <span class="mono">{t.name}</span>
              {!t.registered && (
                <Tag tone="warn" title="同名工具已被其他应用注册或应用未运行">
                  未注册
                </Tag>
              )}
              <span class="muted small">{t.description}</span>
            </li>
          ))}
        </ul>
      )}
      <footer class="app-actions">
        {actionsFor(app.state).map((a) => (
          <Button
            key={a}
            size="sm"
            variant={a === 'enable' ? 'primary' : a === 'disable' ? 'ghost' : 'default'}
            icon={a === 'enable' ? 'play' : a === 'restart' ? 'restart' : a === 'stop' ? 'stop' : 'pause'}
            busy={busy === a}
            disabled={busy !== null && busy !== a}
            onClick={() => run(a)}
            data-action={a}
          >
            {ACTION_LABELS[a]}
          </Button>
        ))}
        <span class="spacer" />
        {app.has_settings_ui && (
          <Button size="sm" icon="sliders" onClick={onSettings}>
            设置
          </Button>
        )}
        <Button size="sm" variant="ghost" icon="link" onClick={onBind}>
          绑定
        </Button>
        {app.usage_md && (
          <Button size="sm" variant="ghost" icon="book" onClick={onUsage}>
            说明
          </Button>
        )}
        {app.is_dev && (
          <Button size="sm" variant="ghost" icon="tag" onClick={onMeta}>
            展示信息
          </Button>
        )}
      </footer>
    </article>
  );
}

function IsolationLine({ app, onSwitch, busy }: { app: AppEntry; onSwitch: (mode: Isolation) => void; busy: boolean }) {
  // Where an app runs is the operator's view: a tenant's overview does not say.
  if (app.refused || app.isolation === undefined) return null;
  const w = app.worker;
  const inWorker = app.isolation === 'process';
  return (
    <div class="app-isolation" data-testid="app-isolation" data-mode={app.isolation ?? 'inprocess'}>
      <span class="muted small">
        {inWorker ? '独立进程' : '框架进程内'}
        {w && w.pid > 0 && <span class="mono"> · pid {w.pid}</span>}
        {w && <span> · 内存 {(w.resident_bytes / 1048576).toFixed(1)} MiB</span>}
        {w && <span> · 重启 {w.restarts} 次</span>}
        {w && w.dropped > 0 && <span> · 重启期间丢弃 {w.dropped} 个事件</span>}
      </span>
      <button type="button" class="link small" disabled={busy} onClick={() => onSwitch(inWorker ? 'inprocess' : 'process')}>
        {inWorker ? '改为框架内运行' : '改为独立进程运行'}
      </button>
      {w && filesUnheldText(w) && <Note tone="warn">{filesUnheldText(w)}</Note>}
      {w && w.last_fault && (
        <Note tone="warn">
          <span data-testid="app-last-fault">上次故障：{w.last_fault}</span>
        </Note>
      )}
    </div>
  );
}

// One of the operator's limits on an app, on its card: the value its next load uses, and a field
// to change it (emptied: the default). Like the mode, it takes effect at the next load, which
// the operator chooses (a restart would cut the sends that are in flight now).
function LimitEditor({
  app,
  testId,
  action,
  label,
  title,
  shown,
  value,
  isDefault,
  field,
  parse,
}: {
  app: AppEntry;
  testId: string;
  action: string;
  label: string;
  title: string;
  shown: string | null;
  value: number | undefined;
  isDefault: boolean | undefined;
  field: 'in_flight' | 'cpu_percent';
  parse: (text: string) => { ok: true; value: number } | { ok: false; error: string };
}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const { busy, error, setError, submit } = useFormAction();
  if (app.refused || shown === null) return null;
  const open = () => {
    setText(isDefault ? '' : String(value));
    setError(null);
    setEditing(true);
  };
  const save = async () => {
    const input = parse(text);
    if (!input.ok) {
      setError(input.error);
      return;
    }
    await submit('api/apps/isolation', { app: app.name, [field]: input.value }, () => setEditing(false));
  };
  return (
    <div class="app-isolation" data-testid={testId} data-value={value}>
      <span class="muted small" title={title}>
        {shown}
      </span>
      {!editing && (
        <button type="button" class="link small" onClick={open} data-action={action}>
          修改
        </button>
      )}
      {editing && (
        <form
          class="fix-label small"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input
            class="input input-sm mono"
            inputMode="numeric"
            placeholder="留空为默认"
            value={text}
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            aria-label={label}
          />
          <Button size="sm" variant="primary" type="submit" busy={busy}>
            保存
          </Button>
          <Button size="sm" variant="ghost" type="button" onClick={() => setEditing(false)}>
            取消
          </Button>
        </form>
      )}
      {error && <ErrorNote>{error}</ErrorNote>}
    </div>
  );
}

function InFlight({ app }: { app: AppEntry }) {
  if (app.in_flight === undefined) return null;
  return (
    <LimitEditor
      app={app}
      testId="app-in-flight"
      action="in-flight"
      label="在途发送上限"
      title="应用不等待 QQ 应答的发送（call_async）最多同时进行多少个；超出时返回可重试的错误"
      shown={inFlightText(app)}
      value={app.in_flight}
      isDefault={app.in_flight_is_default}
      field="in_flight"
      parse={parseInFlight}
    />
  );
}

// The CPU the app's worker may use, in percent of one core (200: two cores); it holds in process
// mode only, where the node lets the framework manage cgroups (the sandbox line says so).
function CpuShare({ app }: { app: AppEntry }) {
  if (app.cpu_percent === undefined) return null;
  const max = app.cpu_percent_max ?? 100;
  return (
    <LimitEditor
      app={app}
      testId="app-cpu"
      action="cpu"
      label="CPU 上限"
      title={`独立进程运行时工作进程最多使用的 CPU，单核的百分比（200 为两核，最多 ${max.toLocaleString('en-US')}）；节点无法用 cgroup 限制时改为降低优先级`}
      shown={cpuText(app)}
      value={app.cpu_percent}
      isDefault={app.cpu_percent_is_default}
      field="cpu_percent"
      parse={(text) => parseCpuPercent(text, max)}
    />
  );
}

function Warnings({ list }: { list?: string[] }) {
  if (!list || list.length === 0) return null;
  return (
    <div data-testid="app-warnings">
      {list.map((w) => (
        <Note tone="warn" key={w}>
          {w}
        </Note>
      ))}
    </div>
  );
}

function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      // Without clipboard access (plain http to another host) the text stays selectable.
      setCopied(false);
    }
  };
  return (
    <button type="button" class="icon-btn" onClick={copy} aria-label={label} title="复制">
      <Icon name={copied ? 'check' : 'copy'} size={16} />
    </button>
  );
}

// A package the framework would not install: its file name, why, and what to run to fix it.
function RefusedCard({ app }: { app: AppEntry }) {
  const [busy, setBusy] = useState(false);
  const [label, setLabel] = useState(() => defaultLabel(app.name));
  const view = refusedView(app.detail, label);
  const retry = async () => {
    setBusy(true);
    try {
      const res = await api.action('api/apps/control', { app: app.name, action: 'enable' });
      reportAnswer(res);
      await overviewPoller.refresh();
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <article class="app-card app-refused" data-app={app.name} data-state={app.state} data-refused="true">
      <header class="app-head">
        <Avatar name={app.name} size={48} />
        <div class="list-main">
          <div class="list-title">
            <span class="app-name mono">{app.name}</span>
          </div>
          <div class="list-sub">应用包未安装</div>
        </div>
        <Tag tone="error">已拒绝</Tag>
      </header>
      <ErrorNote>{view.reason}</ErrorNote>
      {view.command ? (
        <div class="fix" data-testid="refused-fix">
          <p class="small">若信任此包的签名者，在框架所在机器上运行下面的命令，再点“重新加载”：</p>
          <label class="fix-label small">
            <span class="muted">密钥名称</span>
            <input
              class="input input-sm"
              value={label}
              onInput={(e) => setLabel((e.target as HTMLInputElement).value)}
              aria-label="密钥名称"
            />
          </label>
          <div class="token-box">
            <code data-testid="trust-command">{view.command}</code>
            <CopyButton text={view.command} label="复制命令" />
          </div>
        </div>
      ) : (
        view.fix && <Note tone="warn">修复：{view.fix}</Note>
      )}
      <footer class="app-actions">
        <Button size="sm" variant="primary" icon="restart" busy={busy} onClick={retry} data-action="enable">
          重新加载
        </Button>
      </footer>
    </article>
  );
}

export default function AppsPage() {
  const { data: ov, error } = useStore(overview);
  const pending = useStore(devModePending);
  const [binding, setBinding] = useState<AppEntry | null>(null);
  const [meta, setMeta] = useState<AppEntry | null>(null);
  const [usage, setUsage] = useState<AppEntry | null>(null);
  const [settings, setSettings] = useState<AppEntry | null>(null);
  const [filter, setFilter] = useState('');

  const apps = (ov?.apps ?? []).filter((a) => {
    const q = filter.trim().toLowerCase();
    return !q || a.name.toLowerCase().includes(q) || a.nickname.toLowerCase().includes(q) || a.description.toLowerCase().includes(q);
  });
  // Refused packages first: they are what needs the reader's hand.
  const ordered = [...apps.filter((a) => a.refused), ...apps.filter((a) => !a.refused)];
  return (
    <>
      <PageHeader title="应用" sub={ov ? `应用目录：${ov.apps_dir}` : undefined}>
        <input
          class="input search"
          type="search"
          placeholder="搜索应用"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
      </PageHeader>
      {error && <ErrorNote>{error}</ErrorNote>}
      {!ov ? (
        <Card>
          <Skeleton />
        </Card>
      ) : ov.apps.length === 0 ? (
        <Card>
          <Empty icon="apps" title="还没有安装应用">
            <p class="muted">把签名的 .tvk 应用包放入应用目录后重启框架即可加载。</p>
          </Empty>
        </Card>
      ) : (
        <div class="app-grid" data-testid="app-grid">
          {ordered.map((a) =>
            a.refused ? (
              <RefusedCard key={a.name} app={a} />
            ) : (
              <AppCard
                key={a.name}
                app={a}
                bots={ov.bots}
                onBind={() => setBinding(a)}
                onMeta={() => setMeta(a)}
                onUsage={() => setUsage(a)}
                onSettings={() => setSettings(a)}
              />
            ),
          )}
        </div>
      )}
      {ov && ov.dev_mode ? (
        <DevTools />
      ) : ov ? (
        <p class="muted small dev-hint">
          开发者工具在开发者模式下可用（
          <a class="link" href={hrefOf('settings')}>
            设置 → 开发者模式
          </a>
          {pending === true ? '，已开启，重启框架后生效' : ''}）。
        </p>
      ) : null}
      {binding && ov && <BindingsModal app={binding} bots={ov.bots} onClose={() => setBinding(null)} />}
      {meta && <MetaModal app={meta} onClose={() => setMeta(null)} />}
      {usage && (
        <Modal title={`使用说明 · ${usage.nickname || usage.name}`} onClose={() => setUsage(null)} wide>
          <Markdown source={usage.usage_md} />
        </Modal>
      )}
      {settings && <SettingsFrame app={settings.name} title={settings.nickname || settings.name} onClose={() => setSettings(null)} />}
    </>
  );
}

// An in-memory stand-in for the framework's panel API, for `vite dev`, screenshots and the
// browser test's mock mode. It follows the framework's routes, answers and texts closely
// enough to drive every page; it is never part of the built panel.
//
//   TALVIK_MOCK_TOKEN   the access token; "" runs without one (default "dev-token")
//   TALVIK_MOCK_EMPTY   "1" starts with no bots and no apps

/** @typedef {import('node:http').IncomingMessage} Req */
/** @typedef {import('node:http').ServerResponse} Res */

// The public key a refused package in the mock was signed with.
// The mock node's processor cores: its system block and the ceiling of a worker's CPU share.
const MOCK_CORES = 8;
const STRANGER_KEY = 'q83vEjRWeJq8/+7/AAECAwQFBgcICQoLDA0ODxAREhM=';

function maskId(id) {
  const c = Array.from(id);
  return c.length <= 6 ? '****' : `${c.slice(0, 3).join('')}***${c.slice(-3).join('')}`;
}

function icon(color, letter) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48"><rect width="48" height="48" rx="12" fill="${color}"/><text x="24" y="32" font-size="22" text-anchor="middle" fill="#fff" font-family="sans-serif">${letter}</text></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
}

export function createMockPanel(opts = {}) {
  const token = opts.token ?? process.env.TALVIK_MOCK_TOKEN ?? 'dev-token';
  const empty = opts.empty ?? process.env.TALVIK_MOCK_EMPTY === '1';
  const start = Date.now();
  let revealed = false;
  let devMode = true;
  let seq = 0;
  /** @type {{seq:number, data:string}[]} */
  const hub = [];
  /** @type {Set<(e:{seq:number,data:string})=>void>} */
  const subscribers = new Set();
  const messageLog = [];
  // The live event stream, apart from the log as in the framework.
  let eventSeq = 0;
  /** @type {{seq:number, data:string}[]} */
  const eventHub = [];
  /** @type {Set<(e:{seq:number,data:string})=>void>} */
  const eventSubscribers = new Set();

  const bots = empty
    ? []
    : [
        {
          id: '102003456',
          secret: 's1',
          sandbox: false,
          intents: 2 ** 24 + 2 ** 25 + 2 ** 27,
          state: 'running',
          detail: '',
          nickname: '小塔助手',
          avatar: icon('#5b7cfa', '塔'),
        },
        {
          id: '102007788',
          secret: 's2',
          sandbox: true,
          intents: 2 ** 25 + 2 ** 26 + 2 ** 30,
          state: 'reconnecting',
          detail: '',
          nickname: '测试机器人',
          avatar: '',
        },
        {
          id: '102009911',
          secret: 's3',
          sandbox: false,
          intents: 2 ** 25,
          state: 'fatal',
          detail: '网关致命关闭 code=4914（检查 token/intents/分片配置）',
          nickname: '',
          avatar: '',
        },
      ];
  const apps = empty
    ? []
    : [
        {
          name: 'weather',
          version: '1.2.0',
          state: 'running',
          detail: '',
          author: 'Talvik Labs',
          nickname: '天气助手',
          description: '查询城市天气与未来三日预报，支持群聊 @ 与单聊。',
          usage_md:
            '## 用法\n\n- 发送 `天气 北京` 查询实时天气\n- 发送 `预报 上海` 查询三日预报\n\n> 数据每 10 分钟刷新一次。\n\n**提示**：<b>HTML 不会被执行</b>',
          tools: [{ name: 'get_weather', description: '查询天气', parameters: { type: 'object' }, registered: true }],
          icon: icon('#0ea5e9', '天'),
          has_settings_ui: true,
          is_dev: false,
          origin: 'store',
          store_app_key: 'weather',
          bots: [],
        },
        {
          name: 'guard',
          version: '0.9.1',
          state: 'disabled',
          detail: '',
          author: 'ops',
          nickname: '',
          description: '群管理：关键词过滤、入群审核。',
          usage_md: '',
          tools: [],
          icon: '',
          has_settings_ui: false,
          is_dev: false,
          origin: 'local',
          store_app_key: '',
          bots: ['102003456'],
        },
        {
          name: 'echo-dev',
          version: '0.1.0-dev',
          state: 'failed',
          detail: 'ABI 版本不符: 应用=2 框架=1',
          author: '',
          nickname: '回声',
          description: '开发中的回声应用<script>alert(1)</script>',
          usage_md: '',
          tools: [],
          icon: '',
          has_settings_ui: false,
          is_dev: true,
          origin: 'local',
          store_app_key: '',
          bots: [],
          warnings: ['未订阅任何事件（manifest.json 的 subscribe 为空），收不到任何消息'],
        },
        // A package signed by a key the node does not trust: listed under its file name.
        {
          name: 'stranger-1.0.0.tvk',
          version: '',
          state: 'failed',
          detail: `.tvk 安装失败: 验签/解包失败: 签名者密钥不在信任库: 7d3e91ab。修复: 若信任该开发者，运行 talvik-pack trust ${STRANGER_KEY} --name <名称> --trust-dir C:\\Talvik\\data\\trust，再在面板启用此包（或重启框架）`,
          author: '',
          nickname: '',
          description: '',
          usage_md: '',
          tools: [],
          icon: '',
          has_settings_ui: false,
          is_dev: false,
          origin: 'local',
          store_app_key: '',
          bots: [],
          warnings: [],
          refused: true,
        },
      ];
  const devApps = empty
    ? []
    : [
        {
          name: 'echo-dev',
          version: '0.1.0-dev',
          author: '',
          description: '',
          icon: '',
          dll: 'app.echo-dev.talvik.dll',
          has_manifest: true,
          has_dll: true,
          state: 'failed',
          is_dev: true,
        },
      ];

  // Lines as the framework's text log writer prints them: "<UTC time> <level> <target>: <message>";
  // an app's lines come from the host's app target and name the app in a field.
  function log(level, source, message) {
    const ts = Date.now();
    const app = !source.startsWith('talvik');
    const target = app ? 'talvik_host::app' : source;
    const line = `${new Date(ts).toISOString()} ${level.padStart(5)} ${target}: ${message}${app ? ` app=${source}` : ''}`;
    const e = { seq: ++seq, data: JSON.stringify({ id: seq, line, ts, level, source }) };
    hub.push(e);
    if (hub.length > 2000) hub.shift();
    for (const s of subscribers) s(e);
  }

  function audit(action, target, message) {
    log('INFO', 'talvik_host::audit', `审计：${message} actor=console action=${action} target=${target}`);
  }

  function event(bot, t, d) {
    const id = `ev-${Date.now()}-${Math.floor(Math.random() * 1e6)}`;
    const scene = t.startsWith('GROUP')
      ? 'group'
      : t.startsWith('C2C')
        ? 'c2c'
        : t === 'INTERACTION_CREATE'
          ? 'interaction'
          : t.startsWith('MESSAGE_AUDIT')
            ? 'audit'
            : t.startsWith('DIRECT')
              ? 'direct'
              : 'channel';
    const a = d?.author ?? {};
    const summary = typeof d?.content === 'string' && d.content.trim() ? d.content.trim().slice(0, 120) : '';
    const target = d?.group_openid ?? d?.channel_id ?? a.user_openid ?? '';
    const record = {
      t,
      bot,
      id,
      scene,
      target,
      sender: a.member_openid ?? a.user_openid ?? a.id ?? '',
      sender_name: a.username ?? '',
      summary,
      raw: d ?? null,
    };
    log('INFO', 'talvik_pipeline', `EVENT ${JSON.stringify(record)}`);
    const e = { seq: ++eventSeq, data: JSON.stringify({ id: eventSeq, ts: Date.now(), bot, event: record }) };
    eventHub.push(e);
    if (eventHub.length > 500) eventHub.shift();
    for (const sub of eventSubscribers) sub(e);
    messageLog.push({
      ts: Date.now(),
      bot_id: bot,
      app: null,
      direction: 'in',
      scene,
      target,
      status: 'received',
      detail: t,
      correlation_id: d?.id ?? null,
      audit_id: null,
    });
    return id;
  }

  // Background activity so that the live pages have something to show.
  const sources = ['talvik_gateway::session', 'talvik_qqapi', 'talvik_host', 'weather'];
  const words = ['心跳已确认', '访问令牌已刷新', '会话已恢复 seq=1834', '应用回复已发送', '缓存命中率 97%'];
  let tick = 0;
  log('INFO', 'talvik', 'Talvik 框架启动 1.0.4');
  log('WARN', 'talvik_admin::web', '仅监听回环地址；如需局域网/公网访问请显式指定 --web 0.0.0.0:端口 并配置 --web-token');
  log('INFO', 'talvik_admin::web', 'Web 管理面已启动');
  const timer = setInterval(() => {
    tick++;
    log(tick % 9 === 0 ? 'WARN' : tick % 4 === 0 ? 'DEBUG' : 'INFO', sources[tick % sources.length], words[tick % words.length]);
    const running = bots.filter((b) => b.state === 'running');
    if (tick % 3 === 0 && running.length) {
      const b = running[tick % running.length];
      event(b.id, 'GROUP_AT_MESSAGE_CREATE', {
        id: `msg-${tick}`,
        content: ['天气 北京', '你好呀', '预报 上海', '帮我查一下'][tick % 4],
        group_openid: 'G8F2A91C',
        author: { member_openid: 'U71B2C3', username: '' },
      });
      messageLog.push({
        ts: Date.now() + 1,
        bot_id: b.id,
        app: 'weather',
        direction: 'out',
        scene: 'group',
        target: 'G8F2A91C',
        status: tick % 10 === 0 ? 'error' : 'sent',
        detail: tick % 10 === 0 ? 'QQ API 错误 40034' : null,
        correlation_id: `msg-${tick}`,
        audit_id: null,
      });
    }
  }, 1500);
  timer.unref?.();

  // Yesterday's and today's history for the statistics page.
  for (let i = 0; i < 160; i++) {
    const ts = Date.now() - Math.floor(Math.random() * 30 * 3600_000);
    const b = bots[i % Math.max(1, bots.length)]?.id ?? '102003456';
    messageLog.push({
      ts,
      bot_id: b,
      app: null,
      direction: 'in',
      scene: 'group',
      target: 'G1',
      status: 'received',
      detail: 'GROUP_AT_MESSAGE_CREATE',
      correlation_id: null,
      audit_id: null,
    });
    if (i % 2 === 0)
      messageLog.push({
        ts: ts + 20,
        bot_id: b,
        app: 'weather',
        direction: 'out',
        scene: 'group',
        target: 'G1',
        status: i % 14 === 0 ? 'error' : 'sent',
        detail: null,
        correlation_id: null,
        audit_id: null,
      });
  }

  function botEntry(b) {
    return {
      bot_id: b.id,
      state: b.state,
      detail: b.state === 'fatal' ? b.detail : '',
      sandbox: b.sandbox,
      intents: b.intents,
      nickname: b.nickname,
      avatar: b.avatar,
      apps: apps.filter((a) => a.bots.length === 0 || a.bots.includes(b.id)).map((a) => a.name),
    };
  }

  function counters(rows) {
    const byBot = new Map();
    const byApp = new Map();
    for (const r of rows) {
      const c = byBot.get(r.bot_id) ?? { bot_id: r.bot_id, events_in: 0, replies_out: 0, errors: 0 };
      if (r.direction === 'in') c.events_in++;
      else if (r.status === 'sent' || r.status === 'pending') c.replies_out++;
      else if (r.status === 'error') c.errors++;
      byBot.set(r.bot_id, c);
      if (r.direction === 'out' && r.app) {
        const a = byApp.get(r.app) ?? { app: r.app, replies_out: 0, errors: 0 };
        if (r.status === 'error') a.errors++;
        else a.replies_out++;
        byApp.set(r.app, a);
      }
    }
    return { bots: [...byBot.values()], apps: [...byApp.values()] };
  }

  function query(q) {
    /** @type {Record<string,string>} */
    const out = {};
    for (const pair of q.split('&')) {
      if (!pair) continue;
      const i = pair.indexOf('=');
      const k = i < 0 ? pair : pair.slice(0, i);
      if (!(k in out)) out[k] = i < 0 ? '' : pair.slice(i + 1);
    }
    return out;
  }

  function authorized(req, q) {
    if (!token) return true;
    const h = req.headers;
    const cands = [];
    const auth = h.authorization ?? '';
    if (auth.startsWith('Bearer ') || auth.startsWith('bearer ')) cands.push(auth.slice(7));
    if (typeof h['x-panel-token'] === 'string') cands.push(h['x-panel-token']);
    if ('token' in q) cands.push(decodeURIComponent(q.token));
    for (const part of (h.cookie ?? '').split(';')) {
      const [k, v] = part.split('=');
      if (k?.trim() === 'talvik_panel' && v) cands.push(decodeURIComponent(v.trim()));
    }
    return cands.includes(token);
  }

  const ok = (detail, extra = {}) => ({ ok: true, detail, ...extra });
  const no = (detail) => ({ ok: false, detail });

  function setState(b, state, ms) {
    setTimeout(() => {
      b.state = state;
      log('INFO', 'talvik_gateway::session', `机器人 ${maskId(b.id)} 状态 ${state}`);
    }, ms);
  }

  /** @returns {unknown} JSON answer, or throws a string for a 400 */
  function route(method, path, q, body) {
    const key = `${method} ${path}`;
    switch (key) {
      case 'GET /api/overview': {
        const cpu = 8 + 6 * Math.sin(Date.now() / 9000) + Math.random() * 3;
        return {
          framework_version: '1.0.4',
          uptime_ms: Date.now() - start + 3 * 3600_000 + 17 * 60_000,
          apps_dir: 'C:\\Talvik\\apps',
          dev_mode: devMode,
          bots: bots.map(botEntry),
          apps: apps.map((a) => ({
            in_flight: 4096,
            in_flight_is_default: true,
            cpu_percent: 100,
            cpu_percent_is_default: true,
            cpu_percent_max: 100 * MOCK_CORES,
            ...a,
            bots: [...a.bots],
          })),
          sys: {
            cpu_percent: Math.round(cpu * 10) / 10,
            cpu_cores: MOCK_CORES,
            mem_total: 16 * 2 ** 30,
            mem_used: 9.4 * 2 ** 30,
            proc_mem: 182 * 2 ** 20,
            proc_cpu: 1.7,
            os: 'Windows 11 Pro 23H2',
            db_used_bytes: 412 * 2 ** 20,
            db_budget_bytes: 2 * 2 ** 30,
          },
        };
      }
      case 'GET /api/stats': {
        const from = Number(q.from_ms) || 0;
        const to = Number(q.to_ms) || 0;
        return counters(messageLog.filter((r) => r.ts >= from && (to <= 0 || r.ts <= to)));
      }
      case 'GET /api/stats/series': {
        const bucket = Math.max(60000, Number(q.bucket_ms) || 3600000);
        const from = Number(q.from_ms) || 0;
        const m = new Map();
        for (const r of messageLog) {
          if (r.ts < from) continue;
          const ts = Math.floor(r.ts / bucket) * bucket;
          const c = m.get(ts) ?? { ts, events_in: 0, replies_out: 0, errors: 0 };
          if (r.direction === 'in') c.events_in++;
          else if (r.status === 'error') c.errors++;
          else c.replies_out++;
          m.set(ts, c);
        }
        return { buckets: [...m.values()].sort((a, b) => a.ts - b.ts) };
      }
      case 'GET /api/events/recent': {
        const cut = Date.now() - 1;
        const after = q.after_ms !== undefined && q.after_ms !== '' ? Number(q.after_ms) : null;
        let limit = q.limit !== undefined ? Number(q.limit) : 30;
        if (!Number.isFinite(limit)) limit = 30;
        limit = Math.min(200, Math.max(1, limit));
        const rows = messageLog
          .filter((r) => (after === null || r.ts > after) && r.ts <= cut)
          .sort((a, b) => b.ts - a.ts)
          .slice(0, limit);
        return { rows, server_now_ms: cut };
      }
      case 'POST /api/setup/qq-credential-check': {
        const id = String(body.bot_id ?? '').trim();
        const secret = String(body.app_secret ?? '').trim();
        if (!id) return no('QQ AppID 不能为空');
        if (!secret) return no('QQ AppSecret 不能为空');
        if (secret === 'bad') return no('QQ AppID 或 AppSecret 无效，请检查后重试');
        return ok('QQ 凭证验证成功');
      }
      case 'POST /api/bots/create': {
        const id = String(body.bot_id ?? '').trim();
        if (!id) return no('bot_id 不能为空');
        if (!body.app_secret) return no('app_secret 不能为空');
        if (bots.some((b) => b.id === id)) return no(`机器人 ${maskId(id)} 已存在`);
        const b = {
          id,
          secret: body.app_secret,
          sandbox: !!body.sandbox,
          intents: Number(body.intents) || 0,
          state: 'starting',
          detail: '',
          nickname: '',
          avatar: '',
        };
        bots.push(b);
        setState(b, 'running', 1200);
        audit('bot.create', id, '已创建并启动会话');
        return ok('已创建并启动会话');
      }
      case 'POST /api/bots/update': {
        if (body.app_secret === undefined && body.sandbox === undefined && body.intents === undefined)
          return no('app_secret/sandbox/intents 至少提供一项');
        const b = bots.find((x) => x.id === body.bot_id);
        if (!b) return no(`机器人 ${maskId(String(body.bot_id ?? ''))} 未在配置中`);
        const fields = [];
        if (body.app_secret !== undefined) ((b.secret = body.app_secret), fields.push('app_secret'));
        if (body.sandbox !== undefined) ((b.sandbox = !!body.sandbox), fields.push('sandbox'));
        if (body.intents !== undefined) ((b.intents = Number(body.intents)), fields.push('intents'));
        if (b.state !== 'stopped') {
          b.state = 'starting';
          setState(b, 'running', 1000);
        }
        audit('bot.update', b.id, `热更新字段: ${fields.join(',')}`);
        return ok(`已更新: ${fields.join(',')}`);
      }
      case 'POST /api/bots/delete': {
        const i = bots.findIndex((x) => x.id === body.bot_id);
        if (i < 0) return no(`机器人 ${maskId(String(body.bot_id ?? ''))} 未在配置中`);
        bots.splice(i, 1);
        audit('bot.delete', body.bot_id, '配置已删除，会话已停止');
        return ok('已删除');
      }
      case 'POST /api/bots/control': {
        const b = bots.find((x) => x.id === body.bot_id);
        if (body.action === 'start') {
          if (!b) return no(`机器人 ${maskId(String(body.bot_id ?? ''))} 未在配置中`);
          if (b.state !== 'stopped' && b.state !== 'fatal') return no(`机器人 ${maskId(b.id)} 已在运行`);
          b.state = 'starting';
          setState(b, 'running', 1000);
          audit('bot.start', b.id, '会话启动');
          return ok('已启动');
        }
        if (body.action === 'stop') {
          if (!b || b.state === 'stopped') return no(`机器人 ${maskId(String(body.bot_id ?? ''))} 不存在`);
          b.state = 'stopped';
          audit('bot.stop', b.id, '会话停止');
          return ok('已停止');
        }
        return no(`未知动作: ${body.action ?? ''}（start/stop）`);
      }
      case 'POST /api/config/dev-mode': {
        const enabled = body.enabled === true;
        const detail = enabled ? '开发者模式已开启（重启框架后生效）' : '开发者模式已关闭（重启框架后生效）';
        audit('config.dev_mode', 'fw', detail);
        return { ok: true, detail, dev_mode_pending: enabled, dev_mode_active: devMode };
      }
      case 'POST /api/debug/inject': {
        if (typeof body.bot_id !== 'string' || !body.bot_id || typeof body.event_type !== 'string' || !body.event_type)
          return no('bot_id 与 event_type 不能为空');
        const id = typeof body.id === 'string' && body.id ? body.id : `debug-${Date.now()}`;
        event(body.bot_id, body.event_type, body.data ?? null);
        audit('debug.inject', body.bot_id, `注入事件 ${body.event_type} (${id})`);
        return { ok: true, detail: `事件 ${body.event_type} 已注入管道`, id };
      }
      case 'POST /api/apps/control': {
        const a = apps.find((x) => x.name === body.app);
        if (!a) return no(`应用 ${body.app ?? ''} 不存在`);
        // Nobody runs the trust command against the mock: the package stays refused.
        if (a.refused) {
          if (body.action === 'enable') return no(`加载失败: ${a.detail}`);
          return no(`应用 ${a.name} 未加载`);
        }
        switch (body.action) {
          case 'enable':
            a.state = 'running';
            a.detail = '';
            audit('app.enable', a.name, '清除停用标记并加载');
            return ok('已启用并加载');
          case 'disable':
            a.state = 'disabled';
            audit('app.disable', a.name, '卸载并持久化停用标记');
            return ok('已停用（重启后仍停用）');
          case 'restart':
            a.state = 'running';
            audit('app.restart', a.name, '重启完成');
            return ok('已重启');
          case 'stop':
            a.state = 'stopped';
            audit('app.stop', a.name, '手动停止');
            return ok('已停止');
          default:
            return no(`未知动作: ${body.action ?? ''}（enable/disable/restart/stop）`);
        }
      }
      case 'POST /api/apps/bindings': {
        const a = apps.find((x) => x.name === body.app);
        if (!a) return no(`应用 ${body.app ?? ''} 不存在`);
        const req = Array.isArray(body.bots) ? body.bots.map(String) : [];
        const known = req.filter((id) => bots.some((b) => b.id === id));
        const unknown = req.filter((id) => !known.includes(id));
        a.bots = known;
        let detail = known.length ? `已装配 ${known.length} 个机器人` : '已清除绑定（作用于全部机器人）';
        if (unknown.length) detail = `${detail}；忽略未注册: ${unknown.join(', ')}`;
        audit('app.bind', a.name, `bots=[${known.join(',')}]`);
        return ok(detail);
      }
      case 'POST /api/apps/isolation': {
        const a = apps.find((x) => x.name === body.app);
        if (!a) return no(`应用 ${body.app ?? ''} 不存在`);
        if (body.mode !== undefined && !['process', 'inprocess', 'default'].includes(body.mode))
          throw 'mode 只能是 process、inprocess 或 default';
        const n = body.in_flight;
        if (n !== undefined && !(Number.isInteger(n) && n >= 0)) throw 'invalid value: expected an unsigned integer (field `in_flight`)';
        if (n !== undefined && n > 1000000) throw 'in_flight 须为 1-1000000（0 为默认 4096）';
        const cpu = body.cpu_percent;
        if (cpu !== undefined && !(Number.isInteger(cpu) && cpu >= 0))
          throw 'invalid value: expected an unsigned integer (field `cpu_percent`)';
        if (cpu !== undefined && cpu !== 0 && (cpu < 10 || cpu > 100 * MOCK_CORES))
          throw `cpu_percent 须为 10-${100 * MOCK_CORES}（单核的百分比，0 为默认 100）`;
        const detail = [];
        if (body.mode !== undefined) {
          a.isolation = body.mode === 'process' ? 'process' : 'inprocess';
          detail.push(`mode=${body.mode}`);
        }
        if (n !== undefined) {
          a.in_flight = n === 0 ? 4096 : n;
          a.in_flight_is_default = n === 0;
          detail.push(`in_flight=${n}`);
        }
        if (cpu !== undefined) {
          a.cpu_percent = cpu === 0 ? 100 : cpu;
          a.cpu_percent_is_default = cpu === 0;
          detail.push(`cpu_percent=${cpu}`);
        }
        audit('app.isolation', a.name, detail.join(' '));
        return ok('已保存；重新加载应用后生效');
      }
      case 'POST /api/apps/meta': {
        const a = apps.find((x) => x.name === body.name);
        if (!a) return no(`应用 ${body.name ?? ''} 未注册`);
        if (!a.is_dev) return no('打包应用（TVK）不可编辑元数据；请修改后重新打包');
        if (typeof body.nickname === 'string') a.nickname = body.nickname;
        if (typeof body.description === 'string') a.description = body.description;
        if (typeof body.icon === 'string') a.icon = body.icon;
        return ok('已保存');
      }
      case 'GET /api/apps/ui': {
        const a = apps.find((x) => x.name === decodeURIComponent(q.name ?? ''));
        if (!a || !a.has_settings_ui) return no(`应用 ${q.name ?? ''} 未提供设置面板（manifest.settings_ui 未声明或文件缺失）`);
        return {
          ok: true,
          name: a.name,
          html: '<!doctype html><html><head><style>body{font-family:sans-serif;padding:16px}button{padding:6px 12px}</style></head><body><h3>天气助手设置</h3><label>默认城市 <input id="c" value="北京"></label> <button id="s">保存</button><p id="r"></p><script>document.getElementById("s").onclick=async function(){var r=await talvik.call("save",{city:document.getElementById("c").value});document.getElementById("r").textContent=r.ok?"已保存："+JSON.stringify(r.data):"失败："+r.error;};</script></body></html>',
        };
      }
      case 'POST /api/apps/ui-call': {
        const a = apps.find((x) => x.name === body.app);
        if (!a) return no(`应用 ${body.app ?? ''} 不存在`);
        if (a.state !== 'running') return no(`应用 ${a.name} 未加载`);
        return { ok: true, data: { saved: body.data, action: body.action } };
      }
      case 'GET /api/apps/dev/list':
        if (!devMode) throw '开发者模式未开启（设置 → 开发者 → 开发者模式，重启框架后生效）';
        return { apps: devApps, dev_dir: 'C:\\Talvik\\apps\\dev' };
      case 'POST /api/apps/dev/meta':
        return ok('已保存');
      case 'POST /api/apps/dev/pack': {
        const d = devApps.find((x) => x.name === body.name);
        if (!d) return no(`开发中应用 ${body.name ?? ''} 不存在`);
        const tvk = `${d.name}-${d.version}.tvk`;
        return {
          ok: true,
          detail: `已打包 ${tvk}（3 个文件，key dev-3fa2c1）；重启后按分发态验签加载`,
          tvk,
          tvk_path: `C:\\Talvik\\apps\\${tvk}`,
          name: d.name,
          version: d.version,
        };
      }
      case 'POST /api/apps/dev/remove': {
        const i = devApps.findIndex((x) => x.name === body.name);
        if (i < 0) return no(`开发中应用 ${body.name ?? ''} 不存在`);
        devApps.splice(i, 1);
        const j = apps.findIndex((x) => x.name === body.name);
        if (j >= 0) apps.splice(j, 1);
        const moved = `C:\\Talvik\\apps\\.trash\\${body.name}-${Math.floor(Date.now() / 1000)}`;
        return ok(`已移除开发中应用 ${body.name}：dev 目录已移入回收区（${moved}）`);
      }
      default:
        throw `未知接口: ${method} ${path}`;
    }
  }

  /** @param {Req} req @param {Res} res @param {() => void} next */
  function handle(req, res, next) {
    const url = req.url ?? '/';
    const qi = url.indexOf('?');
    const path = qi < 0 ? url : url.slice(0, qi);
    const q = query(qi < 0 ? '' : url.slice(qi + 1));
    if (!path.startsWith('/api/')) return next();
    const text = (status, body, type = 'text/plain; charset=utf-8') => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (path === '/api/panel/bootstrap') {
      const b = !token
        ? { needs_token: false }
        : revealed
          ? { needs_token: true, revealed: true }
          : { needs_token: true, revealed: false, token };
      return text(200, JSON.stringify(b), 'application/json; charset=utf-8');
    }
    if (!authorized(req, q)) return text(401, '未授权：缺少或错误的访问令牌');
    if ('token' in q && token && decodeURIComponent(q.token) === token) {
      res.setHeader('Set-Cookie', `talvik_panel=${encodeURIComponent(token)}; Path=/; Max-Age=2592000; SameSite=Lax`);
    }
    const stream = path === '/api/logs/stream' ? [hub, subscribers] : path === '/api/events/stream' ? [eventHub, eventSubscribers] : null;
    if (stream && req.method === 'GET') {
      const [kept, subs] = stream;
      const last = Number(req.headers['last-event-id']);
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
      const send = (e) => res.write(`id: ${e.seq}\ndata: ${e.data}\n\n`);
      for (const e of kept) if (!Number.isFinite(last) || e.seq > last) send(e);
      let idle = setInterval(() => res.write(': ping\n\n'), 15000);
      const sub = (e) => send(e);
      subs.add(sub);
      req.on('close', () => {
        subs.delete(sub);
        clearInterval(idle);
      });
      return;
    }
    revealed = true;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = {};
      if (req.method === 'POST') {
        const raw = Buffer.concat(chunks).toString('utf8') || '{}';
        try {
          body = JSON.parse(raw);
        } catch (e) {
          return text(400, `JSON 解析失败: ${e.message}`);
        }
      }
      try {
        const answer = route(req.method ?? 'GET', path, q, body);
        text(200, JSON.stringify(answer), 'application/json; charset=utf-8');
      } catch (e) {
        text(400, String(e));
      }
    });
  }

  return {
    handle,
    close: () => clearInterval(timer),
    get token() {
      return token;
    },
  };
}

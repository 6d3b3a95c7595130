// The states and kinds the framework's API reports, one list each, as the framework writes them
// (the gateway's bot states, the app host's app and worker states, the sandbox's file rule…),
// and the panel's own: the answers it shows, the tones it draws them in. Every type derives from
// its list, so a name the API never sends is a tsc error wherever it is compared, switched on or
// looked up. A value from a newer framework still reaches the page at run time, and the badges
// show it as it came.

// A bot's session (gateway: BotState::name).
export const BOT_STATES = ['starting', 'running', 'reconnecting', 'stopped', 'fatal'] as const;
export type BotState = (typeof BOT_STATES)[number];

// Bot states in which the session is up or on its way up: stopping it is what makes sense.
export const LIVE_BOT_STATES: readonly BotState[] = ['starting', 'running', 'reconnecting'];

// How QQ delivers a bot's events.
export const TRANSPORTS = ['websocket', 'webhook'] as const;
export type Transport = (typeof TRANSPORTS)[number];

// What `POST /api/bots/control` does.
export type BotAction = 'start' | 'stop';

// An app (app host: app_state_text).
export const APP_STATES = ['starting', 'running', 'failed', 'disabled', 'stopped'] as const;
export type AppState = (typeof APP_STATES)[number];

// What `POST /api/apps/control` does.
export const APP_ACTIONS = ['enable', 'disable', 'restart', 'stop'] as const;
export type AppAction = (typeof APP_ACTIONS)[number];

// Where an app runs: a sandboxed worker process of its own, or inside the framework.
export const ISOLATIONS = ['process', 'inprocess'] as const;
export type Isolation = (typeof ISOLATIONS)[number];

// An app's worker process (app host: worker_state_text).
export const WORKER_STATES = ['starting', 'running', 'restarting', 'failed', 'stopped'] as const;
export type WorkerState = (typeof WORKER_STATES)[number];

// What the system let the worker's sandbox confine its file access with (Linux: Landlock or
// namespaces; Windows: a token at low integrity).
export const WORKER_FILE_RULES = ['landlock', 'namespaces', 'low-integrity', 'none'] as const;
export type WorkerFileRule = (typeof WORKER_FILE_RULES)[number];

// A row of the message log: an event received, or a reply sent; where it was, and how it went.
export const DIRECTIONS = ['in', 'out'] as const;
export type Direction = (typeof DIRECTIONS)[number];
export const SCENES = ['group', 'c2c', 'channel', 'direct', 'interaction', 'audit'] as const;
export type Scene = (typeof SCENES)[number];
export const MESSAGE_STATUSES = ['received', 'sent', 'pending', 'error'] as const;
export type MessageStatus = (typeof MESSAGE_STATUSES)[number];

// The panel's connection to a live stream (the log and the events).
export const STREAM_STATUSES = ['idle', 'connecting', 'live', 'retrying', 'unauthorized'] as const;
export type StreamStatus = (typeof STREAM_STATUSES)[number];

// The colours the panel draws a badge, tag or meter in (tone classes in app.css).
export type Tone = 'info' | 'ok' | 'warn' | 'error' | 'muted' | 'accent';

// A toast.
export type ToastKind = 'ok' | 'error' | 'info';

// The events page's tabs.
export type EventsTab = 'live' | 'log';

export const BOT_STATE_VIEW: Record<BotState, [label: string, tone: Tone]> = {
  starting: ['启动中', 'info'],
  running: ['运行中', 'ok'],
  reconnecting: ['重连中', 'warn'],
  stopped: ['已停止', 'muted'],
  fatal: ['故障', 'error'],
};

export const APP_STATE_VIEW: Record<AppState, [label: string, tone: Tone]> = {
  starting: ['加载中', 'info'],
  running: ['运行中', 'ok'],
  failed: ['失败', 'error'],
  disabled: ['已停用', 'muted'],
  stopped: ['已停止', 'muted'],
};

// The entry of a table by one of its names, for text that came from outside (the API, a live
// stream) and may be none of them.
export function lookup<K extends string, V>(table: Record<K, V>, key: string | null | undefined): V | undefined {
  return key != null && Object.hasOwn(table, key) ? table[key as K] : undefined;
}

// How a state the API sent is shown: its label and tone, or the text as it came (a state of a
// newer framework) in a muted badge.
export function stateView(kind: 'bot' | 'app', state: string): [label: string, tone: Tone] {
  const view = kind === 'bot' ? lookup(BOT_STATE_VIEW, state) : lookup(APP_STATE_VIEW, state);
  return view ?? [state || '未知', 'muted'];
}

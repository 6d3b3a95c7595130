// JSON shapes of the panel API as the framework answers them; the states and kinds in them are
// the lists of ./states.

import type { AppState, BotState, Direction, Isolation, MessageStatus, Scene, Transport, WorkerFileRule, WorkerState } from './states';

export type { Transport } from './states';

export interface BotEntry {
  bot_id: string;
  state: BotState;
  detail: string;
  sandbox: boolean;
  intents: number;
  // How QQ delivers the bot's events; absent from frameworks that only had the gateway.
  transport?: Transport;
  // For a webhook bot: the path on this panel's address that QQ's console must call.
  callback_path?: string;
  nickname: string;
  avatar: string;
  apps: string[];
}

export interface ToolEntry {
  name: string;
  description: string;
  parameters: unknown;
  registered: boolean;
}

export interface AppEntry {
  name: string;
  version: string;
  state: AppState;
  detail: string;
  author: string;
  nickname: string;
  description: string;
  usage_md: string;
  tools: ToolEntry[];
  icon: string;
  has_settings_ui: boolean;
  is_dev: boolean;
  origin: string;
  store_app_key: string;
  bots: string[];
  // What the author should know that does not stop the app (a developer app that subscribes to
  // nothing, one that hides an installed package of the same name).
  warnings?: string[];
  // A package refused at start-up: `name` is its file name, `detail` the reason and the fix, and
  // the manifest fields are empty. Enabling it tries the install again.
  refused?: boolean;
  // Events lost because the app's queue was full, since the framework started.
  dropped_events?: number;
  // Events the app handles at once (the manifest's `concurrency`, 1 when absent).
  concurrency?: number;
  // Where the app runs: in a sandboxed worker process of its own, or inside the framework.
  isolation?: Isolation;
  // Its worker in process mode while loaded; null otherwise.
  worker?: WorkerEntry | null;
  // The sends it may have in flight without waiting for QQ (call_async) from its next load on:
  // the operator's setting, or the framework's default when `in_flight_is_default`.
  in_flight?: number;
  in_flight_is_default?: boolean;
  // The CPU its worker may use from its next load on, in percent of one core, the same way; and
  // the most the operator may give it (every core of the node).
  cpu_percent?: number;
  cpu_percent_is_default?: boolean;
  cpu_percent_max?: number;
}

export interface WorkerEntry {
  pid: number; // -1 while it restarts
  state: WorkerState;
  resident_bytes: number;
  restarts: number;
  dropped: number; // events dropped while it restarted
  last_fault: string;
  sandbox: string; // what the kernel allowed
  files: WorkerFileRule;
}

export interface SysInfo {
  cpu_percent: number;
  cpu_cores: number;
  mem_total: number;
  mem_used: number;
  proc_mem: number;
  proc_cpu: number;
  os: string;
  // The database and its size budget as last measured; 0 for a budget that is off.
  db_used_bytes?: number;
  db_budget_bytes?: number;
}

export interface Overview {
  framework_version: string;
  uptime_ms: number;
  apps_dir: string;
  dev_mode: boolean;
  bots: BotEntry[];
  apps: AppEntry[];
  sys: SysInfo;
}

export interface ActionAnswer {
  ok: boolean;
  detail: string;
  [extra: string]: unknown;
}

export interface StatsAnswer {
  bots: { bot_id: string; events_in: number; replies_out: number; errors: number }[];
  apps: { app: string; replies_out: number; errors: number }[];
}

export interface SeriesAnswer {
  buckets: { ts: number; events_in: number; replies_out: number; errors: number }[];
}

export interface MessageRow {
  ts: number;
  bot_id: string | null;
  app: string | null;
  direction: Direction | null;
  scene: Scene | null;
  target: string | null;
  status: MessageStatus | null;
  detail: string | null;
  correlation_id: string | null;
  audit_id: string | null;
}

export interface RecentEventsAnswer {
  rows: MessageRow[];
  server_now_ms: number;
}

export interface BootstrapAnswer {
  needs_token: boolean;
  revealed?: boolean;
  token?: string;
}

export interface DevAppEntry {
  name: string;
  version: string;
  author: string;
  description: string;
  icon: string;
  dll: string;
  has_manifest: boolean;
  has_dll: boolean;
  state: AppState; // of a loaded record of that name, else stopped
  is_dev: boolean;
}

export interface DevListAnswer {
  apps: DevAppEntry[];
  dev_dir: string;
}

export interface DevModeAnswer extends ActionAnswer {
  dev_mode_pending?: boolean;
  dev_mode_active?: boolean;
}

export interface AppUiAnswer extends ActionAnswer {
  name?: string;
  html?: string;
}

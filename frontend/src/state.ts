// The panel's shared state: the session with its token, the API client, the overview poll,
// the live log and the toasts. Pages read these through `useStore`.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, UnauthorizedError } from './lib/api';
import { LogStream } from './lib/logstream';
import { Poller } from './lib/poller';
import { Store } from './lib/store';
import { forgetToken, isRemembered, resolveToken, storeToken, withoutTokenParam, type KeyValueStore } from './lib/token';
import type { ToastKind } from './lib/states';
import type { ActionAnswer, BootstrapAnswer, Overview } from './lib/types';

export function useStore<T>(store: Store<T>): T {
  const value = store.get();
  const [, force] = useState(0);
  const rendered = useRef(value);
  rendered.current = value;
  useEffect(() => {
    const unsubscribe = store.subscribe(() => force((n) => n + 1));
    // Effects run after the paint: a change made in between (an answer that arrived first, as
    // on a busy machine) has no subscriber to tell and would leave the page as first drawn.
    if (!Object.is(store.get(), rendered.current)) force((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return value;
}

function storage(kind: 'session' | 'local'): KeyValueStore | null {
  try {
    return kind === 'session' ? window.sessionStorage : window.localStorage;
  } catch {
    return null;
  }
}

// ---- session -------------------------------------------------------------------------------

export type Phase =
  { name: 'checking' } | { name: 'ready' } | { name: 'login'; message: string; detail?: string } | { name: 'reveal'; token: string };

export const session = new Store<Phase>({ name: 'checking' });
let token: string | null = null;

export function currentToken(): string | null {
  return token;
}

export function tokenRemembered(): boolean {
  return isRemembered(storage('local'));
}

export const api = new ApiClient({
  getToken: () => token,
  onUnauthorized: (msg) => void showLogin('访问令牌错误或已失效，请重新输入', msg),
});

async function fetchBootstrap(): Promise<BootstrapAnswer | null> {
  try {
    const res = await fetch('api/panel/bootstrap', { cache: 'no-store', headers: { Accept: 'application/json' } });
    if (!res.ok) return null;
    return (await res.json()) as BootstrapAnswer;
  } catch {
    return null;
  }
}

let loginShown = false;

async function showLogin(message: string, detail?: string, afterLogout = false): Promise<void> {
  if (loginShown) return;
  loginShown = true;
  stopLive();
  // A fresh installation shows its token once; afterwards the operator has it from where it
  // was set (a token file or the environment), or from the terminal that started the node.
  const boot = await fetchBootstrap();
  if (afterLogout && boot && boot.needs_token === false) {
    // A panel without a token has nothing to log out of.
    enterReady();
    return;
  }
  if (boot && boot.needs_token && boot.revealed === false && typeof boot.token === 'string') {
    session.set({ name: 'reveal', token: boot.token });
    return;
  }
  session.set({ name: 'login', message: token ? message : '请输入访问令牌', detail: token ? detail : undefined });
}

/** Whether the panel asks for a token at all (nothing to log out of when it does not). */
export async function panelNeedsToken(): Promise<boolean> {
  if (token) return true;
  const boot = await fetchBootstrap();
  return boot?.needs_token !== false;
}

/** Reads the token (link, tab, device), tidies the address bar and checks it against the API. */
export async function bootSession(): Promise<void> {
  const found = resolveToken(location.search, storage('session'), storage('local'));
  token = found?.token ?? null;
  if (found?.source === 'query') {
    storeToken(found.token, tokenRemembered(), storage('session'), storage('local'));
    history.replaceState(history.state, '', withoutTokenParam(location.href));
  }
  try {
    const data = await api.get<Overview>('api/overview');
    overview.set({ data, error: null, updatedAt: Date.now() });
  } catch (e) {
    if (e instanceof UnauthorizedError) return; // the gate is on its way
    overview.set((s) => ({ ...s, error: (e as Error).message }));
  }
  enterReady();
}

/** Tries a token typed or confirmed at the gate; resolves with an error text or null. */
export async function login(candidate: string, remember: boolean): Promise<string | null> {
  const t = candidate.trim();
  if (!t) return '请输入访问令牌';
  const prev = token;
  token = t;
  try {
    const data = await api.request<Overview>('GET', 'api/overview');
    overview.set({ data, error: null, updatedAt: Date.now() });
  } catch (e) {
    token = prev;
    if (e instanceof UnauthorizedError) return '访问令牌错误，请核对后重试';
    return (e as Error).message;
  }
  storeToken(t, remember, storage('session'), storage('local'));
  enterReady();
  return null;
}

export function logout(): void {
  forgetToken(storage('session'), storage('local'));
  // The server's 30-day cookie would otherwise log the browser straight back in. Scripts cannot
  // touch it (HttpOnly): the server clears it.
  void fetch('api/panel/logout', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: '{}',
    credentials: 'same-origin',
    cache: 'no-store',
  }).catch(() => undefined);
  token = null;
  loginShown = false;
  void showLogin('已退出登录', undefined, true);
}

export function setRemember(remember: boolean): void {
  if (token) storeToken(token, remember, storage('session'), storage('local'));
}

function enterReady(): void {
  loginShown = false;
  session.set({ name: 'ready' });
  // Both ways in have just fetched the overview; the poll continues one interval later.
  overviewPoller.start(false);
}

function stopLive(): void {
  overviewPoller.stop();
  logStream.stop();
  eventStream.stop();
}

// ---- overview ------------------------------------------------------------------------------

export interface OverviewState {
  data: Overview | null;
  error: string | null;
  updatedAt: number;
}

export const overview = new Store<OverviewState>({ data: null, error: null, updatedAt: 0 });

export const overviewPoller = new Poller<Overview>((signal) => api.get<Overview>('api/overview', undefined, signal), {
  intervalMs: 3000,
  onData: (data) => {
    overview.set({ data, error: null, updatedAt: Date.now() });
  },
  onError: (e) => {
    if (e instanceof UnauthorizedError) return;
    const msg = (e as Error)?.name === 'AbortError' ? '框架响应超时' : (e as Error).message;
    overview.set((s) => ({ ...s, error: msg }));
  },
  isPaused: () => document.hidden,
});

if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && overviewPoller.active) void overviewPoller.refresh();
  });
}

// ---- log stream ----------------------------------------------------------------------------

export const logStream = new LogStream({
  getToken: () => token,
  onUnauthorized: (msg) => void showLogin('访问令牌错误或已失效，请重新输入', msg),
});

// The events page's own stream: structured events from the pipeline, there whatever the log
// level.
export const eventStream = new LogStream({
  getToken: () => token,
  onUnauthorized: (msg) => void showLogin('访问令牌错误或已失效，请重新输入', msg),
  kind: 'events',
});

// ---- toasts --------------------------------------------------------------------------------

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const toasts = new Store<Toast[]>([]);
let toastSeq = 0;

export function toast(kind: Toast['kind'], text: string): void {
  const id = ++toastSeq;
  toasts.set((list) => [...list.slice(-4), { id, kind, text }]);
  setTimeout(() => dismissToast(id), kind === 'error' ? 8000 : 4000);
}

export function dismissToast(id: number): void {
  toasts.set((list) => list.filter((t) => t.id !== id));
}

/** Shows an action's answer in its own words and refreshes the overview after a change. */
export function reportAnswer(a: ActionAnswer, fallbackOk = '已完成'): void {
  if (a.ok) toast('ok', a.detail || fallbackOk);
  else toast('error', a.detail || '操作被拒绝');
}

export function reportError(e: unknown): void {
  if (e instanceof UnauthorizedError) return;
  toast('error', (e as Error)?.message || String(e));
}

// ---- developer mode ------------------------------------------------------------------------

// The switch takes effect at the next start; the answer's pending value is kept for this tab.
export const devModePending = new Store<boolean | null>(readPending());

function readPending(): boolean | null {
  try {
    const v = window.sessionStorage.getItem('talvik-console.dev-mode-pending');
    return v === '1' ? true : v === '0' ? false : null;
  } catch {
    return null;
  }
}

export function setDevModePending(v: boolean): void {
  devModePending.set(v);
  try {
    window.sessionStorage.setItem('talvik-console.dev-mode-pending', v ? '1' : '0');
  } catch {
    // Only the "after restart" hint is lost.
  }
}

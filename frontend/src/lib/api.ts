// The panel API client. Requests go to relative "api/…" addresses so that the panel also works
// when a proxy serves it below a path prefix. Every call carries the token as X-Panel-Token;
// a 401 anywhere hands control back to the login gate through `onUnauthorized`.

import type { ActionAnswer } from './types';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export class UnauthorizedError extends ApiError {
  constructor(message: string) {
    super(message, 401);
    this.name = 'UnauthorizedError';
  }
}

export const NETWORK_ERROR_TEXT = '无法连接到框架，请确认它仍在运行';

type Fetch = typeof fetch;

export interface ApiClientOptions {
  getToken: () => string | null;
  onUnauthorized: (message: string) => void;
  fetch?: Fetch;
}

export class ApiClient {
  constructor(private readonly opts: ApiClientOptions) {}

  get token(): string | null {
    return this.opts.getToken();
  }

  headers(extra?: Record<string, string>): Record<string, string> {
    const h: Record<string, string> = { Accept: 'application/json', ...extra };
    const t = this.opts.getToken();
    if (t) h['X-Panel-Token'] = t;
    return h;
  }

  async request<T>(method: 'GET' | 'POST', path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    const f = this.opts.fetch ?? fetch;
    let res: Response;
    try {
      res = await f(apiUrl(path), {
        method,
        headers: this.headers(method === 'POST' ? { 'Content-Type': 'application/json' } : undefined),
        body: method === 'POST' ? JSON.stringify(body ?? {}) : undefined,
        credentials: 'same-origin',
        cache: 'no-store',
        signal,
      });
    } catch (e) {
      if ((e as Error)?.name === 'AbortError') throw e;
      throw new ApiError(NETWORK_ERROR_TEXT, 0);
    }
    const text = await res.text().catch(() => '');
    if (res.status === 401) {
      const msg = text.trim() || '未授权';
      this.opts.onUnauthorized(msg);
      throw new UnauthorizedError(msg);
    }
    if (!res.ok) {
      // The panel answers its refusals as plain text; show them as they are.
      throw new ApiError(text.trim() || `HTTP ${res.status}`, res.status);
    }
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError('框架返回了无法解析的响应', res.status);
    }
  }

  get<T>(path: string, query?: Record<string, string | number | undefined>, signal?: AbortSignal): Promise<T> {
    return this.request<T>('GET', path + queryString(query), undefined, signal);
  }

  post<T>(path: string, body: unknown): Promise<T> {
    return this.request<T>('POST', path, body);
  }

  // An action route: its answer is {ok, detail}; refusals come back with ok false.
  async action<T extends ActionAnswer = ActionAnswer>(path: string, body: unknown): Promise<T> {
    const a = await this.post<T>(path, body);
    if (!a || typeof a !== 'object' || typeof a.ok !== 'boolean') {
      throw new ApiError('框架返回了无法识别的应答', 200);
    }
    if (typeof a.detail !== 'string') (a as ActionAnswer).detail = '';
    return a;
  }
}

export function apiUrl(path: string): string {
  return path.replace(/^\/+/, '');
}

export function queryString(q?: Record<string, string | number | undefined>): string {
  if (!q) return '';
  const parts: string[] = [];
  for (const [k, v] of Object.entries(q)) {
    if (v === undefined || v === '') continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

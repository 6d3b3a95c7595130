// Where the panel keeps its access token, and in which order it looks for one.
//
// A link with "?token=" wins (the framework logs such links), then the token of this browser
// tab, then the one the user asked this device to remember. Storage may be unavailable
// (private modes, embedded shells), so every access tolerates a throwing store.

export const SESSION_KEY = 'talvik-console.web-token';
export const PERM_KEY = 'talvik-console.web-token.perm';

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export type TokenSource = 'query' | 'session' | 'local';

export interface ResolvedToken {
  token: string;
  source: TokenSource;
}

function read(store: KeyValueStore | null, key: string): string | null {
  try {
    const v = store?.getItem(key);
    return v && v.trim() ? v.trim() : null;
  } catch {
    return null;
  }
}

function write(store: KeyValueStore | null, key: string, value: string | null): void {
  try {
    if (!store) return;
    if (value === null) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    // A store that refuses writes only costs the user a login after reload.
  }
}

export function queryToken(search: string): string | null {
  const v = new URLSearchParams(search).get('token');
  return v && v.trim() ? v.trim() : null;
}

export function resolveToken(search: string, session: KeyValueStore | null, local: KeyValueStore | null): ResolvedToken | null {
  const q = queryToken(search);
  if (q) return { token: q, source: 'query' };
  const s = read(session, SESSION_KEY);
  if (s) return { token: s, source: 'session' };
  const l = read(local, PERM_KEY);
  if (l) return { token: l, source: 'local' };
  return null;
}

// Keeps the token for this tab, and on this device only when the user asked for it; an
// unticked box also forgets a token remembered earlier.
export function storeToken(token: string, remember: boolean, session: KeyValueStore | null, local: KeyValueStore | null): void {
  write(session, SESSION_KEY, token);
  write(local, PERM_KEY, remember ? token : null);
}

export function forgetToken(session: KeyValueStore | null, local: KeyValueStore | null): void {
  write(session, SESSION_KEY, null);
  write(local, PERM_KEY, null);
}

export function isRemembered(local: KeyValueStore | null): boolean {
  return read(local, PERM_KEY) !== null;
}

// The address without its "token" parameter, so that the token does not stay visible in the
// address bar, the history or a screenshot once it has been stored.
export function withoutTokenParam(href: string): string {
  const url = new URL(href);
  if (!url.searchParams.has('token')) return href;
  url.searchParams.delete('token');
  return url.toString();
}

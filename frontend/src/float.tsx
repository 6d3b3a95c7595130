// The floating status window: a compact view of the node that stays open in a corner. It
// shares the panel's token storage and polls the overview, one request at a time.

import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './styles/app.css';
import logoUrl from './assets/logo.svg';
import { ApiClient, UnauthorizedError } from './lib/api';
import { formatPercent, formatUptime, ratioPercent } from './lib/format';
import { Poller } from './lib/poller';
import { applyTheme } from './lib/theme';
import { resolveToken, storeToken, withoutTokenParam, type KeyValueStore } from './lib/token';
import type { Overview } from './lib/types';

function store(kind: 'session' | 'local'): KeyValueStore | null {
  try {
    return kind === 'session' ? sessionStorage : localStorage;
  } catch {
    return null;
  }
}

const found = resolveToken(location.search, store('session'), store('local'));
if (found?.source === 'query') {
  storeToken(found.token, false, store('session'), null);
  history.replaceState(null, '', withoutTokenParam(location.href));
}

type View = { kind: 'loading' } | { kind: 'ok'; ov: Overview } | { kind: 'error'; text: string } | { kind: 'auth' };

function Float() {
  const [view, setView] = useState<View>({ kind: 'loading' });
  useEffect(() => {
    const api = new ApiClient({ getToken: () => found?.token ?? null, onUnauthorized: () => setView({ kind: 'auth' }) });
    const p = new Poller<Overview>((s) => api.get<Overview>('api/overview', undefined, s), {
      intervalMs: 5000,
      onData: (ov) => setView({ kind: 'ok', ov }),
      onError: (e) => {
        if (e instanceof UnauthorizedError) p.stop();
        else setView({ kind: 'error', text: (e as Error).message });
      },
      isPaused: () => document.hidden,
    });
    void p.start();
    return () => p.stop();
  }, []);

  return (
    <div class="float">
      <header class="float-head">
        <img src={logoUrl} alt="" width={20} height={20} />
        <strong>Talvik</strong>
        <span class="spacer" />
        {view.kind === 'ok' && <span class="muted small">已运行 {formatUptime(view.ov.uptime_ms)}</span>}
      </header>
      {view.kind === 'loading' && <p class="muted">正在连接…</p>}
      {view.kind === 'auth' && (
        <p class="text-error">
          未授权：请先在
          <a class="link" href="./" target="_blank">
            控制台
          </a>
          登录。
        </p>
      )}
      {view.kind === 'error' && <p class="text-error">{view.text}</p>}
      {view.kind === 'ok' && <FloatBody ov={view.ov} />}
    </div>
  );
}

function FloatBody({ ov }: { ov: Overview }) {
  const running = ov.bots.filter((b) => b.state === 'running').length;
  const bad = ov.bots.filter((b) => b.state === 'fatal' || b.state === 'reconnecting').length;
  const mem = ratioPercent(ov.sys.mem_used, ov.sys.mem_total);
  return (
    <div class="float-body">
      <div class="float-big">
        <span class={`dot ${bad ? 'dot-warn' : running ? 'dot-ok' : 'dot-muted'}`} />
        <span>
          机器人 <b>{running}</b> / {ov.bots.length} 运行中
        </span>
      </div>
      {bad > 0 && <div class="text-warn small">{bad} 个机器人异常</div>}
      <div class="float-bars">
        <span>CPU</span>
        <div class="meter meter-ok">
          <span style={{ width: `${Math.min(100, ov.sys.cpu_percent)}%` }} />
        </div>
        <span class="mono">{formatPercent(ov.sys.cpu_percent)}</span>
        <span>内存</span>
        <div class="meter meter-ok">
          <span style={{ width: `${mem}%` }} />
        </div>
        <span class="mono">{formatPercent(mem)}</span>
      </div>
      <div class="muted small">
        应用 {ov.apps.filter((a) => a.state === 'running').length} / {ov.apps.length} 运行中
      </div>
    </div>
  );
}

applyTheme();
render(<Float />, document.getElementById('app')!);

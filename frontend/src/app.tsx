// The panel shell: the login gate, the navigation and the page outlet.

import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import logoUrl from './assets/logo.svg';
import { Icon, type IconName } from './components/icons';
import { Toasts } from './components/ui';
import { hrefOf, pageFromHash, type PageName } from './lib/router';
import { formatUptime } from './lib/format';
import { Login } from './pages/login';
import { OverviewPage } from './pages/overview';
import { overview, session, useStore } from './state';

// Pages other than the overview load on first visit, which keeps the first render small.
function lazy(load: () => Promise<{ default: ComponentType }>): ComponentType {
  let loaded: ComponentType | null = null;
  let failed = false;
  let pending: Promise<void> | null = null;
  return function LazyPage() {
    const [, rerender] = useState(0);
    useEffect(() => {
      if (loaded || failed) return;
      pending ??= load().then(
        (m) => {
          loaded = m.default;
        },
        () => {
          failed = true;
          pending = null;
        },
      );
      let live = true;
      void pending.then(() => live && rerender((n) => n + 1));
      return () => {
        live = false;
      };
    }, []);
    if (loaded) {
      const Page = loaded;
      return <Page />;
    }
    if (failed) {
      return (
        <div class="page-loading">
          <p>页面加载失败（面板可能刚刚升级）。</p>
          <button type="button" class="btn btn-primary btn-md" onClick={() => location.reload()}>
            刷新页面
          </button>
        </div>
      );
    }
    return (
      <div class="page-loading">
        <span class="spinner" />
      </div>
    );
  };
}

const BotsPage = lazy(() => import('./pages/bots'));
const AppsPage = lazy(() => import('./pages/apps'));
const LogsPage = lazy(() => import('./pages/logs'));
const EventsPage = lazy(() => import('./pages/events'));
const StatsPage = lazy(() => import('./pages/stats'));
const SettingsPage = lazy(() => import('./pages/settings'));
const AboutPage = lazy(() => import('./pages/about'));

const NAV: { page: PageName; label: string; icon: IconName }[] = [
  { page: 'overview', label: '概览', icon: 'overview' },
  { page: 'bots', label: '机器人', icon: 'bots' },
  { page: 'apps', label: '应用', icon: 'apps' },
  { page: 'logs', label: '日志', icon: 'logs' },
  { page: 'events', label: '事件', icon: 'events' },
  { page: 'statistics', label: '统计', icon: 'statistics' },
  { page: 'settings', label: '设置', icon: 'settings' },
  { page: 'about', label: '关于', icon: 'about' },
];

const PAGES: Record<PageName, ComponentType> = {
  overview: OverviewPage,
  bots: BotsPage,
  apps: AppsPage,
  logs: LogsPage,
  events: EventsPage,
  statistics: StatsPage,
  settings: SettingsPage,
  about: AboutPage,
};

function useHashPage(): PageName {
  const [page, setPage] = useState(() => pageFromHash(location.hash));
  useEffect(() => {
    const on = () => setPage(pageFromHash(location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return page;
}

function ConnectionPill() {
  const ov = useStore(overview);
  if (ov.error) {
    return (
      <span class="pill pill-error" title={ov.error}>
        <span class="dot" />
        连接中断
      </span>
    );
  }
  if (!ov.data) return null;
  return (
    <span class="pill pill-ok" title={`框架 ${ov.data.framework_version}`}>
      <span class="dot" />
      已运行 {formatUptime(ov.data.uptime_ms)}
    </span>
  );
}

export function App() {
  const phase = useStore(session);
  const page = useHashPage();
  const [navOpen, setNavOpen] = useState(false);
  useEffect(() => setNavOpen(false), [page]);
  useEffect(() => {
    const label = NAV.find((n) => n.page === page)?.label ?? '';
    document.title = `${label} · Talvik 控制台`;
  }, [page]);

  if (phase.name === 'checking') {
    return (
      <div class="boot">
        <img src={logoUrl} alt="" width={48} height={48} />
        <span class="spinner" />
      </div>
    );
  }
  if (phase.name === 'login' || phase.name === 'reveal') return <Login phase={phase} />;

  const Page = PAGES[page];
  const current = NAV.find((n) => n.page === page)!;
  return (
    <div class={`shell${navOpen ? ' nav-open' : ''}`}>
      <aside class="sidebar">
        <a class="brand" href={hrefOf('overview')}>
          <img src={logoUrl} alt="" width={30} height={30} />
          <span>
            <strong>Talvik</strong>
            <small>机器人控制台</small>
          </span>
        </a>
        <nav class="nav" aria-label="主导航">
          {NAV.map((n) => (
            <a
              key={n.page}
              href={hrefOf(n.page)}
              class={n.page === page ? 'nav-item on' : 'nav-item'}
              aria-current={n.page === page ? 'page' : undefined}
            >
              <Icon name={n.icon} />
              <span>{n.label}</span>
            </a>
          ))}
        </nav>
      </aside>
      <div class="scrim" onClick={() => setNavOpen(false)} />
      <div class="main">
        <header class="topbar">
          <button type="button" class="icon-btn menu-btn" aria-label="打开导航" onClick={() => setNavOpen(true)}>
            <Icon name="menu" />
          </button>
          <span class="topbar-title">{current.label}</span>
          <span class="spacer" />
          <ConnectionPill />
        </header>
        <main class="content" id="content">
          <Page key={page} />
        </main>
      </div>
      <Toasts />
    </div>
  );
}

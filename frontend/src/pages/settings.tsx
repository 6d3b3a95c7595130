import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Button, Card, ErrorNote, Note, PageHeader, Switch } from '../components/ui';
import { getTheme, setTheme, type Theme } from '../lib/theme';
import type { DevModeAnswer } from '../lib/types';
import {
  api,
  currentToken,
  devModePending,
  logout,
  overview,
  panelNeedsToken,
  reportAnswer,
  setDevModePending,
  setRemember,
  tokenRemembered,
  useStore,
} from '../state';

function Row({ title, desc, children }: { title: string; desc?: string; children: ComponentChildren }) {
  return (
    <div class="setting">
      <div>
        <div class="setting-title">{title}</div>
        {desc && <div class="setting-desc">{desc}</div>}
      </div>
      <div class="setting-control">{children}</div>
    </div>
  );
}

export default function SettingsPage() {
  const { data: ov } = useStore(overview);
  const pending = useStore(devModePending);
  const [remember, setRememberState] = useState(tokenRemembered());
  const [theme, setThemeState] = useState<Theme>(getTheme());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const active = ov?.dev_mode ?? false;
  const shown = pending ?? active;

  const switchDev = async (enabled: boolean) => {
    setBusy(true);
    setError(null);
    try {
      const res = await api.action<DevModeAnswer>('api/config/dev-mode', { enabled });
      reportAnswer(res);
      if (res.ok) setDevModePending(typeof res.dev_mode_pending === 'boolean' ? res.dev_mode_pending : enabled);
      else setError(res.detail);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const hasToken = currentToken() !== null;
  // A panel without a token has no login to leave: the row shows only where there is one.
  const [needsToken, setNeedsToken] = useState(hasToken);
  useEffect(() => {
    if (hasToken) return;
    let live = true;
    void panelNeedsToken().then((v) => live && setNeedsToken(v));
    return () => {
      live = false;
    };
  }, [hasToken]);
  return (
    <>
      <PageHeader title="设置" />
      <Card title="访问">
        <Row title="记住本机" desc="在此浏览器中保存访问令牌，关闭浏览器后无需重新输入。公共电脑请不要开启。">
          <Switch
            checked={remember}
            disabled={!hasToken}
            label="记住本机"
            onChange={(v) => {
              setRemember(v);
              setRememberState(v);
            }}
          />
        </Row>
        {needsToken && (
          <Row title="退出登录" desc="清除此浏览器保存的令牌与登录 Cookie。">
            <Button icon="logout" onClick={logout} data-testid="logout">
              退出
            </Button>
          </Row>
        )}
      </Card>
      <Card title="外观">
        <Row title="主题">
          <div class="seg" role="radiogroup" aria-label="主题">
            {(
              [
                ['system', '跟随系统'],
                ['light', '浅色'],
                ['dark', '深色'],
              ] as [Theme, string][]
            ).map(([k, label]) => (
              <button
                type="button"
                role="radio"
                aria-checked={theme === k ? 'true' : 'false'}
                class={theme === k ? 'on' : ''}
                onClick={() => {
                  setTheme(k);
                  setThemeState(k);
                }}
              >
                {label}
              </button>
            ))}
          </div>
        </Row>
      </Card>
      <Card title="开发者">
        <Row title="开发者模式" desc="加载开发目录中未签名的应用，并启用开发者工具。切换后需重启框架生效。">
          <Switch checked={shown} disabled={busy || !ov} label="开发者模式" onChange={switchDev} />
        </Row>
        {pending !== null && pending !== active && (
          <Note tone="warn">
            开发者模式已{pending ? '开启' : '关闭'}（重启框架后生效）。当前运行中：{active ? '已开启' : '未开启'}。
          </Note>
        )}
        {error && <ErrorNote>{error}</ErrorNote>}
      </Card>
    </>
  );
}

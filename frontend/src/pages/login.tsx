// The login gate. A fresh installation shows its token once ("reveal"); afterwards the token is
// typed in, or arrives with a "?token=" link from the framework's start-up log.

import { useState } from 'preact/hooks';
import logoUrl from '../assets/logo.svg';
import { Icon } from '../components/icons';
import { Button } from '../components/ui';
import { login, tokenRemembered, type Phase } from '../state';

export function Login({ phase }: { phase: Extract<Phase, { name: 'login' } | { name: 'reveal' }> }) {
  const reveal = phase.name === 'reveal' ? phase.token : null;
  const [value, setValue] = useState(reveal ?? '');
  const [remember, setRemember] = useState(tokenRemembered());
  const [show, setShow] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const submit = async (e?: Event) => {
    e?.preventDefault();
    setBusy(true);
    setError(null);
    const err = await login(value, remember);
    setBusy(false);
    if (err) setError(err);
  };

  const copy = async () => {
    if (!reveal) return;
    try {
      await navigator.clipboard.writeText(reveal);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch {
      setCopied(false);
    }
  };

  return (
    <div class="login">
      <form class="login-card" onSubmit={submit} data-testid="login-form">
        <div class="login-brand">
          <img src={logoUrl} alt="" width={44} height={44} />
          <div>
            <h1>Talvik 控制台</h1>
            <p>机器人托管节点管理面板</p>
          </div>
        </div>

        {reveal ? (
          <div class="reveal">
            <p class="reveal-lead">
              <Icon name="key" size={16} /> 首次使用：这是本机面板的访问令牌
            </p>
            <p class="muted small">请妥善保存。令牌只在第一次打开面板时显示；此后可在框架启动日志的“访问令牌”一行找到。</p>
            <div class="token-box">
              <code data-testid="revealed-token">{reveal}</code>
              <button type="button" class="icon-btn" onClick={copy} aria-label="复制令牌" title="复制">
                <Icon name={copied ? 'check' : 'copy'} size={16} />
              </button>
            </div>
          </div>
        ) : (
          <>
            {phase.name === 'login' && phase.message && !error && (
              <div class="note note-warn" role="alert">
                <Icon name="alert" size={16} />
                <span>
                  {phase.message}
                  {phase.detail && <small class="note-sub">{phase.detail}</small>}
                </span>
              </div>
            )}
            <label class="field">
              <span class="field-label">访问令牌</span>
              <div class="input-group">
                <input
                  class="input"
                  type={(show ? 'text' : 'password') as 'password'}
                  name="token"
                  autocomplete="current-password"
                  placeholder="粘贴启动日志中的访问令牌"
                  value={value}
                  onInput={(e) => setValue((e.target as HTMLInputElement).value)}
                  autofocus
                />
                <button type="button" class="icon-btn" onClick={() => setShow(!show)} aria-label={show ? '隐藏令牌' : '显示令牌'}>
                  <Icon name={show ? 'close' : 'search'} size={16} />
                </button>
              </div>
              <span class="field-hint">框架启动时会在日志中打印“本机面板”链接与“访问令牌”。带 ?token= 的链接可直接登录。</span>
            </label>
          </>
        )}

        {error && (
          <div class="note note-error" role="alert">
            <Icon name="alert" size={16} />
            <span>{error}</span>
          </div>
        )}

        <label class="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} />
          <span>记住本机（在此浏览器中保存令牌）</span>
        </label>

        <Button variant="primary" busy={busy} type="submit" class="btn btn-primary btn-md block">
          {reveal ? '使用此令牌进入' : '进入控制台'}
        </Button>
      </form>
    </div>
  );
}

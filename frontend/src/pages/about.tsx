import logoUrl from '../assets/logo.svg';
import { Button, Card, PageHeader } from '../components/ui';
import { formatUptime } from '../lib/format';
import { overview, useStore } from '../state';

function openFloat() {
  window.open('float.html', 'talvik-float', 'popup,width=340,height=220');
}

export default function AboutPage() {
  const { data: ov } = useStore(overview);
  return (
    <>
      <PageHeader title="关于" />
      <Card>
        <div class="about">
          <img src={logoUrl} alt="" width={64} height={64} />
          <div>
            <h2 class="about-title">Talvik 机器人框架</h2>
            <p class="muted">在本机运行 QQ 机器人与其应用的托管节点软件。</p>
          </div>
        </div>
        <dl class="kv">
          <dt>框架版本</dt>
          <dd class="mono" data-testid="framework-version">
            {ov?.framework_version ?? '—'}
          </dd>
          <dt>面板版本</dt>
          <dd class="mono" data-testid="panel-version">
            {__PANEL_VERSION__}
          </dd>
          <dt>已运行</dt>
          <dd>{ov ? formatUptime(ov.uptime_ms) : '—'}</dd>
          <dt>应用目录</dt>
          <dd class="mono">{ov?.apps_dir ?? '—'}</dd>
          <dt>开发者模式</dt>
          <dd>{ov ? (ov.dev_mode ? '已开启' : '未开启') : '—'}</dd>
          <dt>操作系统</dt>
          <dd>{ov?.sys.os || '—'}</dd>
        </dl>
      </Card>
      <Card title="悬浮状态窗">
        <p class="muted">一个小窗口，持续显示机器人与系统状态，适合放在屏幕一角。</p>
        <Button icon="external" onClick={openFloat}>
          打开悬浮窗
        </Button>
      </Card>
    </>
  );
}

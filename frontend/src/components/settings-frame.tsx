import { useEffect, useRef, useState } from 'preact/hooks';
import { failedUiResult, parseUiCall, toUiResult, withBridge } from '../lib/uibridge';
import type { AppUiAnswer } from '../lib/types';
import { api } from '../state';
import { ErrorNote, Modal, Skeleton } from './ui';

export function SettingsFrame({ app, title, onClose }: { app: string; title: string; onClose: () => void }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [html, setHtml] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .get<AppUiAnswer>('api/apps/ui', { name: app })
      .then((a) => {
        if (!live) return;
        if (a.ok && typeof a.html === 'string') setHtml(withBridge(a.html));
        else setError(a.detail || '设置面板不可用');
      })
      .catch((e) => live && setError((e as Error).message));
    return () => {
      live = false;
    };
  }, [app]);

  useEffect(() => {
    const onMessage = async (e: MessageEvent) => {
      // Only this frame may speak for this app.
      const win = frame.current?.contentWindow;
      if (!win || e.source !== win) return;
      const call = parseUiCall(e.data);
      if (!call) return;
      let result;
      try {
        const answer = await api.post<unknown>('api/apps/ui-call', { app, action: call.action, data: call.data });
        result = toUiResult(call.id, answer);
      } catch (err) {
        result = failedUiResult(call.id, (err as Error).message);
      }
      frame.current?.contentWindow?.postMessage(result, '*');
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [app]);

  return (
    <Modal title={`${title} · 设置`} onClose={onClose} full>
      {error ? (
        <ErrorNote>{error}</ErrorNote>
      ) : html === null ? (
        <Skeleton lines={5} />
      ) : (
        <iframe
          ref={frame}
          class="app-frame"
          title={`${title} 设置面板`}
          // Scripts may run, but in an opaque origin: no cookies, storage or API access.
          sandbox="allow-scripts allow-forms allow-modals"
          referrerpolicy="no-referrer"
          srcdoc={html}
          data-testid="app-settings-frame"
        />
      )}
    </Modal>
  );
}

// Tools for apps under development: their list, display data, packing and removal.

import { useState } from 'preact/hooks';
import { Button, Card, Confirm, Empty, ErrorNote, Field, Modal, Note, Skeleton, StateBadge, Tag } from '../components/ui';
import { useFormAction, usePoll } from '../hooks';
import type { ActionAnswer, DevAppEntry, DevListAnswer } from '../lib/types';
import { api, overviewPoller, reportAnswer, reportError } from '../state';

const MAX_ICON_BYTES = 512 * 1024;

function readAsBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const s = String(r.result);
      resolve(s.slice(s.indexOf(',') + 1));
    };
    r.onerror = () => reject(new Error('读取图标文件失败'));
    r.readAsDataURL(file);
  });
}

function DevMetaModal({ app, onClose, onDone }: { app: DevAppEntry; onClose: () => void; onDone: () => void }) {
  const [nickname, setNickname] = useState('');
  const [author, setAuthor] = useState(app.author);
  const [description, setDescription] = useState(app.description);
  const [file, setFile] = useState<File | null>(null);
  const { busy, error, setError, submit } = useFormAction({ refresh: false });
  const save = async () => {
    setError(null);
    const body: Record<string, string> = { name: app.name };
    if (nickname.trim()) body.nickname = nickname.trim();
    if (author.trim()) body.author = author.trim();
    if (description.trim()) body.description = description.trim();
    if (file) {
      if (file.size > MAX_ICON_BYTES) {
        setError('图标超过 512KB 上限');
        return;
      }
      const ext = (file.name.split('.').pop() ?? 'png').toLowerCase();
      body.icon_ext = ext;
      body.icon_data_b64 = await readAsBase64(file);
    }
    await submit('api/apps/dev/meta', body, () => {
      onDone();
      onClose();
    });
  };
  return (
    <Modal
      title={`清单信息 · ${app.name}`}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={save}>
            写入清单
          </Button>
        </>
      }
    >
      <div class="form">
        <Field label="显示名称" hint="最多 32 个字符，留空不修改">
          <input class="input" maxLength={32} value={nickname} onInput={(e) => setNickname((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="作者">
          <input class="input" value={author} onInput={(e) => setAuthor((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label="简介">
          <textarea class="input" rows={3} value={description} onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
        </Field>
        <Field label="图标" hint="PNG、JPG、GIF、WebP 或 SVG，最大 512KB">
          <input
            class="input"
            type="file"
            accept="image/png,image/jpeg,image/gif,image/webp,image/svg+xml"
            onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)}
          />
        </Field>
        {error && <ErrorNote>{error}</ErrorNote>}
      </div>
    </Modal>
  );
}

function PackModal({ app, onClose, onDone }: { app: DevAppEntry; onClose: () => void; onDone: () => void }) {
  const [removeDev, setRemoveDev] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ActionAnswer | null>(null);
  const pack = async () => {
    setBusy(true);
    try {
      const res = await api.action('api/apps/dev/pack', { name: app.name, remove_dev: removeDev });
      setResult(res);
      if (res.ok) {
        onDone();
        void overviewPoller.refresh();
      }
    } catch (e) {
      setResult({ ok: false, detail: (e as Error).message });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title={`打包 · ${app.name}`}
      onClose={onClose}
      footer={
        result?.ok ? (
          <Button variant="primary" onClick={onClose}>
            完成
          </Button>
        ) : (
          <>
            <Button onClick={onClose}>取消</Button>
            <Button variant="primary" icon="package" busy={busy} onClick={pack}>
              签名打包
            </Button>
          </>
        )
      }
    >
      <p>用开发者密钥把此应用签名打包为 .tvk，放入应用目录；下次启动按分发态验签加载。</p>
      <label class="check">
        <input type="checkbox" checked={removeDev} onChange={(e) => setRemoveDev((e.target as HTMLInputElement).checked)} />
        <span>打包后删除开发目录</span>
      </label>
      {result && (result.ok ? <Note tone="ok">{result.detail}</Note> : <ErrorNote>{result.detail}</ErrorNote>)}
      {result?.ok && typeof result.tvk_path === 'string' && <p class="mono small muted">{result.tvk_path}</p>}
    </Modal>
  );
}

export function DevTools() {
  const list = usePoll((signal) => api.get<DevListAnswer>('api/apps/dev/list', undefined, signal), 15000);
  const [meta, setMeta] = useState<DevAppEntry | null>(null);
  const [pack, setPack] = useState<DevAppEntry | null>(null);
  const [removing, setRemoving] = useState<DevAppEntry | null>(null);
  const [loading, setLoading] = useState<string | null>(null);
  // A folder made after the start has no card yet; loading it by name gives it one.
  const load = async (app: DevAppEntry) => {
    setLoading(app.name);
    try {
      reportAnswer(await api.action('api/apps/control', { app: app.name, action: 'enable' }));
    } catch (e) {
      reportError(e);
    } finally {
      setLoading(null);
      void list.refresh();
      void overviewPoller.refresh();
    }
  };
  const remove = async (app: DevAppEntry) => {
    try {
      const res = await api.action('api/apps/dev/remove', { name: app.name });
      reportAnswer(res);
      if (res.ok) setRemoving(null);
      void list.refresh();
      void overviewPoller.refresh();
    } catch (e) {
      reportError(e);
    }
  };
  return (
    <Card title="开发者工具" extra={list.data && <span class="muted small mono">{list.data.dev_dir}</span>} pad={false} class="devtools">
      {list.error && (
        <div class="card-body">
          <ErrorNote>{list.error}</ErrorNote>
        </div>
      )}
      {!list.data && !list.error ? (
        <div class="card-body">
          <Skeleton />
        </div>
      ) : list.data && list.data.apps.length === 0 ? (
        <Empty icon="code" title="开发目录中没有应用">
          <p class="muted">在开发目录下为每个应用建一个文件夹，放入清单和编译好的库文件，再点“加载”。</p>
        </Empty>
      ) : list.data ? (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>应用</th>
                <th>版本</th>
                <th>状态</th>
                <th>文件</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.data.apps.map((a) => (
                <tr key={a.name}>
                  <td>
                    <div class="mono">{a.name}</div>
                    {a.author && <div class="muted small">{a.author}</div>}
                  </td>
                  <td class="mono">{a.version || '—'}</td>
                  <td>
                    <StateBadge kind="app" state={a.state} />
                  </td>
                  <td>
                    <div class="chips">
                      <Tag tone={a.has_manifest ? 'ok' : 'warn'}>清单{a.has_manifest ? '' : '缺失'}</Tag>
                      <Tag tone={a.has_dll ? 'ok' : 'warn'} title={a.dll}>
                        库文件{a.has_dll ? '' : '缺失'}
                      </Tag>
                    </div>
                  </td>
                  <td class="row-actions">
                    {(a.state === 'stopped' || a.state === 'failed') && (
                      <Button size="sm" variant="primary" icon="play" busy={loading === a.name} onClick={() => load(a)} data-action="load">
                        加载
                      </Button>
                    )}
                    <Button size="sm" variant="ghost" icon="tag" onClick={() => setMeta(a)}>
                      信息
                    </Button>
                    <Button size="sm" icon="package" onClick={() => setPack(a)}>
                      打包
                    </Button>
                    <Button size="sm" variant="ghost" icon="trash" class="btn btn-ghost btn-sm danger-text" onClick={() => setRemoving(a)}>
                      移除
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      ) : null}
      {meta && <DevMetaModal app={meta} onClose={() => setMeta(null)} onDone={() => void list.refresh()} />}
      {pack && <PackModal app={pack} onClose={() => setPack(null)} onDone={() => void list.refresh()} />}
      {removing && (
        <Confirm title="移除开发中应用" danger confirmText="移除" onClose={() => setRemoving(null)} onConfirm={() => remove(removing)}>
          <p>
            卸载 <strong class="mono">{removing.name}</strong> 并把它的开发目录移入回收区（.trash）？
          </p>
          <p class="muted small">目录不会被立即删除，可以手动找回。</p>
        </Confirm>
      )}
    </Card>
  );
}

// An app's settings page runs in a sandboxed frame without same-origin rights, so it can
// neither read the panel's token nor call the API itself. It talks to its app through the
// panel instead: it posts {type:"talvik-ui-call", id, action, data} to its parent, the panel
// relays action and data to "api/apps/ui-call", and posts back
// {type:"talvik-ui-result", id, ok, data, error}.
//
// Inside the frame `talvik.call(action, data)` wraps this and resolves with {ok, data, error}.

export const CALL_TYPE = 'talvik-ui-call';
export const RESULT_TYPE = 'talvik-ui-result';

const BRIDGE = `<script>(function(){var n=0,w={};window.talvik={call:function(a,d){return new Promise(function(r){var i=++n;w[i]=r;parent.postMessage({type:"${CALL_TYPE}",id:i,action:String(a),data:d===undefined?null:d},"*");});}};addEventListener("message",function(e){if(e.source!==parent)return;var m=e.data;if(!m||m.type!=="${RESULT_TYPE}"||!w[m.id])return;var r=w[m.id];delete w[m.id];r({ok:m.ok===true,data:m.data===undefined?null:m.data,error:m.error||""});});})();</script>`;

/** The page with the bridge script placed first, after a doctype if there is one. */
export function withBridge(html: string): string {
  const m = /^\s*<!doctype[^>]*>/i.exec(html);
  if (!m) return BRIDGE + html;
  return html.slice(0, m[0].length) + BRIDGE + html.slice(m[0].length);
}

export interface UiCall {
  id: string | number;
  action: string;
  data: unknown;
}

export function parseUiCall(msg: unknown): UiCall | null {
  if (!msg || typeof msg !== 'object') return null;
  const m = msg as Record<string, unknown>;
  if (m.type !== CALL_TYPE || typeof m.action !== 'string' || !m.action) return null;
  if (typeof m.id !== 'string' && typeof m.id !== 'number') return null;
  return { id: m.id, action: m.action, data: m.data === undefined ? null : m.data };
}

export interface UiResult {
  type: typeof RESULT_TYPE;
  id: string | number;
  ok: boolean;
  data: unknown;
  error: string;
}

/** The frame's answer from what the API returned: the app's own JSON, or a panel refusal. */
export function toUiResult(id: string | number, answer: unknown): UiResult {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  const ok = a.ok === true;
  const error = ok ? '' : typeof a.error === 'string' ? a.error : typeof a.detail === 'string' ? a.detail : '操作失败';
  return { type: RESULT_TYPE, id, ok, data: a.data === undefined ? null : a.data, error };
}

export function failedUiResult(id: string | number, error: string): UiResult {
  return { type: RESULT_TYPE, id, ok: false, data: null, error };
}

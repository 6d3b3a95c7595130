// Building blocks of the panel's pages. Text from the API only ever reaches the page as text
// children or attribute values; nothing here takes markup.

import type { ButtonHTMLAttributes, ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { safeImageSrc, withImageToken } from '../lib/safeurl';
import { api, dismissToast, toasts, useStore } from '../state';
import { stateView, type AppState, type BotState, type Tone } from '../lib/states';
import { Icon, type IconName } from './icons';

type ButtonProps = {
  variant?: 'primary' | 'default' | 'danger' | 'ghost';
  size?: 'sm' | 'md';
  icon?: IconName;
  busy?: boolean;
  children?: ComponentChildren;
} & Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'size' | 'icon'>;

export function Button({ variant = 'default', size = 'md', icon, busy, children, disabled, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      class={`btn btn-${variant} btn-${size}${busy ? ' is-busy' : ''}`}
      disabled={disabled || busy}
      aria-busy={busy ? 'true' : undefined}
      {...rest}
    >
      {busy ? <span class="spinner" aria-hidden="true" /> : icon ? <Icon name={icon} size={size === 'sm' ? 15 : 17} /> : null}
      {children !== undefined && <span>{children}</span>}
    </button>
  );
}

export function StateBadge({ state, kind }: { kind: 'bot'; state: BotState } | { kind: 'app'; state: AppState }) {
  const [label, tone] = stateView(kind, state);
  return (
    <span class={`badge badge-${tone}`} data-state={state}>
      <span class="dot" />
      {label}
    </span>
  );
}

export function Tag({ children, tone = 'muted', title }: { children: ComponentChildren; tone?: Tone; title?: string }) {
  return (
    <span class={`tag tag-${tone}`} title={title}>
      {children}
    </span>
  );
}

export function Card({
  title,
  extra,
  children,
  class: cls,
  pad = true,
}: {
  title?: ComponentChildren;
  extra?: ComponentChildren;
  children?: ComponentChildren;
  class?: string;
  pad?: boolean;
}) {
  return (
    <section class={`card${cls ? ` ${cls}` : ''}`}>
      {(title || extra) && (
        <header class="card-head">
          <h2>{title}</h2>
          {extra && <div class="card-extra">{extra}</div>}
        </header>
      )}
      <div class={pad ? 'card-body' : 'card-body flush'}>{children}</div>
    </section>
  );
}

export function PageHeader({ title, sub, children }: { title: string; sub?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="page-head">
      <div>
        <h1>{title}</h1>
        {sub && <p class="page-sub">{sub}</p>}
      </div>
      {children && <div class="page-actions">{children}</div>}
    </div>
  );
}

export function Empty({ icon = 'about', title, children }: { icon?: IconName; title: string; children?: ComponentChildren }) {
  return (
    <div class="empty">
      <Icon name={icon} size={28} />
      <p class="empty-title">{title}</p>
      {children && <div class="empty-body">{children}</div>}
    </div>
  );
}

export function ErrorNote({ children }: { children: ComponentChildren }) {
  return (
    <div class="note note-error" role="alert">
      <Icon name="alert" size={16} />
      <span>{children}</span>
    </div>
  );
}

export function Note({ tone = 'info', children }: { tone?: Extract<Tone, 'info' | 'warn' | 'ok'>; children: ComponentChildren }) {
  return (
    <div class={`note note-${tone}`}>
      <Icon name={tone === 'ok' ? 'check' : tone === 'warn' ? 'alert' : 'about'} size={16} />
      <span>{children}</span>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  label,
  id,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
  id?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      class={`switch${checked ? ' on' : ''}`}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="knob" />
    </button>
  );
}

export function Field({
  label,
  hint,
  children,
  error,
}: {
  label: string;
  hint?: ComponentChildren;
  children: ComponentChildren;
  error?: string | null;
}) {
  return (
    <label class={`field${error ? ' has-error' : ''}`}>
      <span class="field-label">{label}</span>
      {children}
      {error ? <span class="field-error">{error}</span> : hint ? <span class="field-hint">{hint}</span> : null}
    </label>
  );
}

export function Meter({ value, tone }: { value: number; tone?: Tone }) {
  const v = Math.max(0, Math.min(100, value));
  const t = tone ?? (v >= 90 ? 'error' : v >= 70 ? 'warn' : 'ok');
  return (
    <div class={`meter meter-${t}`} role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v)}>
      <span style={{ width: `${v}%` }} />
    </div>
  );
}

export function Avatar({ src, name, size = 40 }: { src?: string; name: string; size?: number }) {
  const safe = withImageToken(safeImageSrc(src), api.token);
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [safe]);
  const initial = Array.from(name.trim())[0]?.toUpperCase() ?? '?';
  const style = { width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.42)}px` };
  if (safe && !failed) {
    return (
      <img class="avatar" src={safe} alt="" style={style} loading="lazy" referrerpolicy="no-referrer" onError={() => setFailed(true)} />
    );
  }
  return (
    <span class="avatar avatar-letter" style={style} aria-hidden="true" data-hue={hueOf(name)}>
      {initial}
    </span>
  );
}

function hueOf(s: string): number {
  let h = 0;
  for (const c of s) h = (h * 31 + c.codePointAt(0)!) % 6;
  return h;
}

// The dialogs open now, the newest last: Escape belongs to the newest.
const openModals: HTMLElement[] = [];

export function Modal({
  title,
  onClose,
  children,
  footer,
  wide,
  full,
}: {
  title: ComponentChildren;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
  full?: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  // The parent's onClose may change on every render; Escape must reach the current one.
  const close = useRef(onClose);
  close.current = onClose;
  // A layout effect, not a plain effect: a plain effect runs after the next paint, and an Escape
  // pressed before then (a quick hand, a busy page, a browser that delays frames) found no
  // listener and left the dialog open for good.
  useLayoutEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const me = box.current!;
    openModals.push(me);
    const onKey = (e: KeyboardEvent) => {
      // Only the dialog on top closes; one Escape never closes a stack of them.
      if (e.key !== 'Escape' || e.defaultPrevented || openModals[openModals.length - 1] !== me) return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onKey);
    // Focus moves into the dialog, so the keys a person presses go to it and not to the page
    // behind (a focused table row would reopen what was just closed with Enter).
    const first = me.querySelector<HTMLElement>('input, select, textarea, button:not(.modal-x)');
    (first ?? me).focus({ preventScroll: true });
    return () => {
      document.removeEventListener('keydown', onKey);
      openModals.splice(openModals.indexOf(me), 1);
      if (prev?.isConnected) prev.focus?.({ preventScroll: true });
    };
  }, []);
  return (
    <div class="modal-layer" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} class={`modal${wide ? ' wide' : ''}${full ? ' full' : ''}`} role="dialog" aria-modal="true" tabIndex={-1}>
        <header class="modal-head">
          <h3>{title}</h3>
          <button type="button" class="modal-x" aria-label="关闭" onClick={onClose}>
            <Icon name="close" />
          </button>
        </header>
        <div class="modal-body">{children}</div>
        {footer && <footer class="modal-foot">{footer}</footer>}
      </div>
    </div>
  );
}

export function Confirm({
  title,
  children,
  confirmText = '确定',
  danger,
  onConfirm,
  onClose,
}: {
  title: string;
  children: ComponentChildren;
  confirmText?: string;
  danger?: boolean;
  onConfirm: () => Promise<void> | void;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button
            variant={danger ? 'danger' : 'primary'}
            busy={busy}
            onClick={async () => {
              setBusy(true);
              try {
                await onConfirm();
              } finally {
                setBusy(false);
              }
            }}
          >
            {confirmText}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

export function Tabs<T extends string>({ value, onChange, items }: { value: T; onChange: (v: T) => void; items: [T, string][] }) {
  return (
    <div class="tabs" role="tablist">
      {items.map(([k, label]) => (
        <button
          type="button"
          role="tab"
          aria-selected={k === value ? 'true' : 'false'}
          class={k === value ? 'tab on' : 'tab'}
          onClick={() => onChange(k)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function Toasts() {
  const list = useStore(toasts);
  return (
    <div class="toasts" aria-live="polite">
      {list.map((t) => (
        <div class={`toast toast-${t.kind}`} key={t.id} role={t.kind === 'error' ? 'alert' : 'status'}>
          <Icon name={t.kind === 'ok' ? 'check' : t.kind === 'error' ? 'alert' : 'about'} size={16} />
          <span class="toast-text">{t.text}</span>
          <button type="button" class="toast-x" aria-label="关闭" onClick={() => dismissToast(t.id)}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}

export function Skeleton({ lines = 3 }: { lines?: number }) {
  return (
    <div class="skeleton" aria-busy="true">
      {Array.from({ length: lines }, (_, i) => (
        <span key={i} style={{ width: `${90 - i * 15}%` }} />
      ))}
    </div>
  );
}

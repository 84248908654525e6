import type { CSSProperties, ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api';

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  return 'Something went wrong.';
}

export function Spinner({ label }: { label?: string }) {
  return <div class="spinner-wrap" role="status"><span class="spinner" aria-hidden="true" />{label && <span>{label}</span>}</div>;
}

export function ErrorBox({ text, onRetry }: { text: string; onRetry?: () => void }) {
  return (
    <div class="error-box" role="alert">
      <span>{text}</span>
      {onRetry && <button class="btn ghost" onClick={onRetry}>Try again</button>}
    </div>
  );
}

export function Avatar({ name, color, size = 'md' }: { name: string; color: string; size?: 'sm' | 'md' | 'lg' }) {
  return (
    <span class={`avatar ${size}`} style={{ '--c': color || '#7C9CFF' } as CSSProperties} aria-hidden="true">
      {(name[0] ?? '?').toUpperCase()}
    </span>
  );
}

/** A labelled form field; `group` for a set of buttons, which a <label> would misroute clicks to. */
export function Field(props: { label: string; hint?: string; group?: boolean; children: ComponentChildren }) {
  const inner = (
    <>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="field-hint">{props.hint}</span>}
    </>
  );
  return props.group
    ? <div class="field" role="group" aria-label={props.label}>{inner}</div>
    : <label class="field">{inner}</label>;
}

/** Runs an async action with a busy flag and the server's error text. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    setError('');
    try { await f(); } catch (e) { setError(errorText(e)); } finally { setBusy(false); }
  };
  return { busy, error, setError, run };
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>('[data-autofocus], input, button');
    first?.focus();
    const onKey = (e: KeyboardEvent) => { if (e.key === 'Escape') { e.stopPropagation(); props.onClose(); } };
    window.addEventListener('keydown', onKey, true);
    return () => { window.removeEventListener('keydown', onKey, true); prev?.focus?.(); };
  }, []);
  return (
    <div class="dialog-backdrop" onClick={(e) => { if (e.target === e.currentTarget) props.onClose(); }}>
      <div class={`dialog ${props.wide ? 'wide' : ''}`} role="dialog" aria-modal="true" aria-label={props.title} ref={ref} data-nav-scope>
        <header class="dialog-head">
          <h2>{props.title}</h2>
          <button class="icon-btn" onClick={props.onClose} aria-label="Close">✕</button>
        </header>
        {props.children}
      </div>
    </div>
  );
}

export function relTime(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return '';
  const s = Math.round((Date.now() - t) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  const d = Math.floor(s / 86400);
  if (d < 30) return d === 1 ? 'yesterday' : `${d} days ago`;
  return new Date(t).toLocaleDateString();
}

export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 32 32" aria-hidden="true">
      <rect x="2" y="2" width="28" height="28" rx="9" fill="var(--accent)" />
      <g fill="#0B0E13"><circle cx="16" cy="9.6" r="3.3" /><circle cx="9.6" cy="16" r="3.3" /><circle cx="22.4" cy="16" r="3.3" /><circle cx="16" cy="22.4" r="3.3" /></g>
    </svg>
  );
}


import { h, render, type ComponentChildren } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, vi } from 'vitest';
import type { Me } from '../api';
import { AppCtx, type AppState } from '../state';
import { FakePC } from './fakepc';

// Drives screens rendered into the simulated document the way a person would: by the
// words on buttons and the labels of fields.

export interface Shown {
  root: HTMLElement;
  toasts: string[];
  /** Renders again with changed app state, as when the session is refreshed. */
  update: (over: Partial<AppState>) => Promise<void>;
  unmount: () => void;
}

/** Points the document at `origin`, so the app's same-origin calls reach the fake PC. */
export function useOrigin(origin: string): void {
  happyDOM().setURL(`${origin}/`);
}

/** Waits for the document's outstanding requests and timers, before the fake PC goes away. */
export async function settle(): Promise<void> {
  await happyDOM().waitUntilComplete();
}

function happyDOM() {
  return (window as unknown as { happyDOM: { setURL(u: string): void; waitUntilComplete(): Promise<void> } }).happyDOM;
}

/**
 * For every test of a file: a fresh fake PC with the document pointed at it; afterwards what
 * the test showed is taken down, the document's requests finish and the PC stops.
 */
export function withFakePC(): { pc: FakePC; shown: Shown | null } {
  const t: { pc: FakePC; shown: Shown | null } = { pc: new FakePC(), shown: null };
  beforeEach(async () => {
    t.pc = new FakePC();
    useOrigin(await t.pc.start());
  });
  afterEach(async () => {
    t.shown?.unmount();
    t.shown = null;
    await settle();
    await t.pc.stop();
  });
  return t;
}

export function show(children: ComponentChildren, me: Me, over: Partial<AppState> = {}): Shown {
  const root = document.createElement('div');
  document.body.appendChild(root);
  const toasts: string[] = [];
  let state: AppState = {
    status: null, me, refreshMe: async () => me, reloadStatus: async () => {}, setMe: () => {},
    notify: (text) => { toasts.push(text); }, ...over,
  };
  const draw = () => render(h(AppCtx.Provider, { value: state }, children), root);
  act(draw);
  return {
    root, toasts,
    update: async (o) => { state = { ...state, ...o }; await act(async () => { draw(); }); },
    unmount: () => { act(() => render(null, root)); root.remove(); },
  };
}

const text = (el: Element) => (el.textContent ?? '').replace(/\s+/g, ' ').trim();

export function button(scope: ParentNode, name: string): HTMLButtonElement {
  const all = Array.from(scope.querySelectorAll<HTMLButtonElement>('button'));
  const b = all.find((x) => (x.getAttribute('aria-label') ?? text(x)) === name);
  if (!b) throw new Error(`no button "${name}" among: ${all.map(text).join(' | ')}`);
  return b;
}

/** A field by its visible label, or by its aria-label. */
export function field(scope: ParentNode, label: string): HTMLInputElement {
  const byAria = scope.querySelector<HTMLInputElement>(`[aria-label="${label}"]`);
  if (byAria) return byAria;
  for (const l of Array.from(scope.querySelectorAll('label.field'))) {
    if (text(l.querySelector('.field-label')!) === label) {
      const input = l.querySelector<HTMLInputElement>('input, textarea, select');
      if (input) return input;
    }
  }
  throw new Error(`no field "${label}"`);
}

export function dialog(name: RegExp): HTMLElement {
  const d = Array.from(document.querySelectorAll<HTMLElement>('[role="dialog"]')).find((x) => name.test(x.getAttribute('aria-label') ?? ''));
  if (!d) throw new Error(`no dialog ${name}`);
  return d;
}

export async function click(el: HTMLElement): Promise<void> {
  await act(async () => { el.click(); });
}

export async function type(input: HTMLInputElement, value: string): Promise<void> {
  await act(async () => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Waits, with a deadline generous for a loaded machine, until `f` stops throwing. */
export async function until<T>(f: () => T): Promise<T> {
  return vi.waitFor(async () => {
    let out!: T;
    await act(async () => { out = f(); });
    return out;
  }, { timeout: 10_000, interval: 10 });
}

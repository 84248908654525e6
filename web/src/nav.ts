// Moving focus with arrow keys, a TV remote or a gamepad: pick the nearest focusable
// element in the pressed direction.

export type Dir = 'up' | 'down' | 'left' | 'right';
export interface Box { left: number; top: number; width: number; height: number }

/** Index of the best candidate in a direction from `from`, or −1. */
export function pickInDirection(from: Box, candidates: Box[], dir: Dir): number {
  const fc = { x: from.left + from.width / 2, y: from.top + from.height / 2 };
  let best = -1;
  let bestScore = Infinity;
  candidates.forEach((c, i) => {
    const cc = { x: c.left + c.width / 2, y: c.top + c.height / 2 };
    const dx = cc.x - fc.x;
    const dy = cc.y - fc.y;
    let along: number;
    let across: number;
    switch (dir) {
      case 'right': along = c.left - (from.left + from.width) + from.width / 2; across = dy; break;
      case 'left': along = from.left - (c.left + c.width) + from.width / 2; across = dy; break;
      case 'down': along = c.top - (from.top + from.height) + from.height / 2; across = dx; break;
      case 'up': along = from.top - (c.top + c.height) + from.height / 2; across = dx; break;
    }
    // Must lie ahead: its centre beyond ours in that direction.
    const ahead = dir === 'right' ? dx > 1 : dir === 'left' ? dx < -1 : dir === 'down' ? dy > 1 : dy < -1;
    if (!ahead) return;
    // Overlap along the cross axis keeps rows and columns together.
    const overlaps = dir === 'left' || dir === 'right'
      ? c.top < from.top + from.height && c.top + c.height > from.top
      : c.left < from.left + from.width && c.left + c.width > from.left;
    const score = Math.max(0, along) + Math.abs(across) * (overlaps ? 0.5 : 3) + (overlaps ? 0 : 1000);
    if (score < bestScore) { bestScore = score; best = i; }
  });
  return best;
}

const focusableSel = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function visible(el: HTMLElement): boolean {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
}

/** Focusable elements within the top-most dialog, or the page. */
export function focusScope(): HTMLElement {
  const dialogs = document.querySelectorAll<HTMLElement>('[data-nav-scope]');
  return dialogs.length ? dialogs[dialogs.length - 1] : document.body;
}

export function moveFocus(dir: Dir): boolean {
  const scope = focusScope();
  const all = Array.from(scope.querySelectorAll<HTMLElement>(focusableSel)).filter(visible);
  if (!all.length) return false;
  const cur = document.activeElement as HTMLElement | null;
  if (!cur || cur === document.body || !scope.contains(cur)) {
    (scope.querySelector<HTMLElement>('[data-autofocus]') ?? all[0]).focus();
    return true;
  }
  const others = all.filter((e) => e !== cur);
  const i = pickInDirection(cur.getBoundingClientRect(), others.map((e) => e.getBoundingClientRect()), dir);
  if (i < 0) return false;
  others[i].focus();
  others[i].scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'smooth' });
  return true;
}

const keyDirs: Record<string, Dir> = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

function typing(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) return !['button', 'checkbox', 'radio', 'range', 'submit', 'color'].includes(el.type);
  return (el as HTMLElement).isContentEditable;
}

let paused = false;
/** The player takes every key and button for the game while it runs. */
export function pauseNav(p: boolean) { paused = p; }

export function installKeyboardNav(onBack: () => void): void {
  window.addEventListener('keydown', (e) => {
    if (paused || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const dir = keyDirs[e.key];
    if (dir) {
      const el = document.activeElement;
      // In text fields, left/right move the caret; up/down still leave the field.
      if (typing(el) && (dir === 'left' || dir === 'right')) return;
      if (el instanceof HTMLSelectElement) return;
      if (moveFocus(dir)) e.preventDefault();
    } else if (e.key === 'Escape' || e.key === 'GoBack' || e.key === 'BrowserBack') {
      onBack();
    }
  });
}

/** Gamepad in menus: D-pad or left stick moves, A activates, B goes back. */
export function installGamepadNav(onBack: () => void): void {
  const held = new Map<string, number>();
  const repeat = (key: string, on: boolean, now: number, act: () => void) => {
    if (!on) { held.delete(key); return; }
    const since = held.get(key);
    if (since === undefined) { held.set(key, now); act(); }
    else if (now - since > 400) { held.set(key, now - 250); act(); } // then every 150 ms
  };
  let running = false;
  const tick = () => {
    const pads = navigator.getGamepads?.() ?? [];
    const now = performance.now();
    let any = false;
    for (const p of pads) {
      if (!p || !p.connected) continue;
      any = true;
      if (paused) continue;
      const b = (i: number) => !!p.buttons[i]?.pressed;
      const ax = p.axes[0] ?? 0;
      const ay = p.axes[1] ?? 0;
      repeat(`${p.index}u`, b(12) || ay < -0.6, now, () => moveFocus('up'));
      repeat(`${p.index}d`, b(13) || ay > 0.6, now, () => moveFocus('down'));
      repeat(`${p.index}l`, b(14) || ax < -0.6, now, () => moveFocus('left'));
      repeat(`${p.index}r`, b(15) || ax > 0.6, now, () => moveFocus('right'));
      const aDown = b(0);
      if (aDown && !held.has(`${p.index}a`)) {
        held.set(`${p.index}a`, now);
        const el = document.activeElement as HTMLElement | null;
        if (el && el !== document.body) el.click(); else moveFocus('down');
      } else if (!aDown) held.delete(`${p.index}a`);
      const bDown = b(1);
      if (bDown && !held.has(`${p.index}b`)) { held.set(`${p.index}b`, now); onBack(); }
      else if (!bDown) held.delete(`${p.index}b`);
    }
    if (any) requestAnimationFrame(tick); else running = false;
  };
  const start = () => { if (!running) { running = true; requestAnimationFrame(tick); } };
  window.addEventListener('gamepadconnected', start);
  if ((navigator.getGamepads?.() ?? []).some((p) => p)) start();
}

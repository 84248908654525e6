// The browser's full-screen, pointer-lock and keyboard-lock calls, with their refusals
// swallowed: the player works on without them.

export function exitPointerLock(): void {
  if (document.pointerLockElement) document.exitPointerLock();
}

export function requestLock(el: HTMLElement): void {
  const anyEl = el as HTMLElement & { requestPointerLock: (o?: { unadjustedMovement?: boolean }) => Promise<void> | void };
  try {
    const r = anyEl.requestPointerLock({ unadjustedMovement: true });
    if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(() => { try { el.requestPointerLock(); } catch { /* refused */ } });
  } catch {
    try { el.requestPointerLock(); } catch { /* refused */ }
  }
}

export function unlockKeys(): void {
  (navigator as Navigator & { keyboard?: { unlock?: () => void } }).keyboard?.unlock?.();
}

/** Full screen on, with the keyboard and a landscape screen locked where allowed; or off. */
export async function toggleFullscreen(): Promise<void> {
  try {
    if (document.fullscreenElement) { await document.exitFullscreen(); unlockKeys(); return; }
    await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
    const kb = (navigator as Navigator & { keyboard?: { lock?: () => Promise<void> } }).keyboard;
    await kb?.lock?.().catch(() => {});
    const o = screen.orientation as ScreenOrientation & { lock?: (o: string) => Promise<void> };
    await o?.lock?.('landscape').catch(() => {});
  } catch { /* the browser said no */ }
}

export function hasRealPad(): boolean {
  return (navigator.getGamepads?.() ?? []).some((p) => p && p.connected);
}

export const finePointer = () => matchMedia('(pointer: fine)').matches;
export const coarsePointer = () => matchMedia('(pointer: coarse)').matches;

// Rules of the on-screen controls, kept apart from the DOM so they can be checked.

/**
 * The on-screen pad acts as the lowest pad index 0..3 that no real gamepad uses,
 * or 3 when all four are taken.
 */
export function touchPadIndex(usedIndexes: Iterable<number>): number {
  const used = new Set(usedIndexes);
  for (let i = 0; i < 4; i++) if (!used.has(i)) return i;
  return 3;
}

export const DpadUp = 0x0001;
export const DpadDown = 0x0002;
export const DpadLeft = 0x0004;
export const DpadRight = 0x0008;

// Screen angles: y grows downwards, so "up" is −π/2.
const directions: ReadonlyArray<readonly [number, number]> = [
  [DpadRight, 0],
  [DpadDown, Math.PI / 2],
  [DpadLeft, Math.PI],
  [DpadUp, -Math.PI / 2],
];

/**
 * D-pad bits for a touch at (dx, dy) from the pad's centre, with half the pad's size.
 * Every direction within 3π/8 of the touch's direction is on, so diagonals press two;
 * touches within a quarter of the half size from the centre press nothing.
 */
export function dpadBits(dx: number, dy: number, halfSize: number): number {
  if (Math.hypot(dx, dy) <= 0.25 * halfSize) return 0;
  const a = Math.atan2(dy, dx);
  let bits = 0;
  for (const [bit, dir] of directions) {
    let d = Math.abs(a - dir) % (2 * Math.PI);
    if (d > Math.PI) d = 2 * Math.PI - d;
    if (d <= (3 * Math.PI) / 8 + 1e-9) bits |= bit;
  }
  return bits;
}

export const StickTravel = 0.76;

/**
 * A stick's knob offset (dx, dy) in pixels from its centre and the stick's half width:
 * the knob position, kept within the travel radius, and the axis values (Y up positive).
 */
export function stickValue(dx: number, dy: number, halfWidth: number):
  { knobX: number; knobY: number; x: number; y: number } {
  const r = StickTravel * halfWidth;
  if (!(r > 0)) return { knobX: 0, knobY: 0, x: 0, y: 0 };
  const len = Math.hypot(dx, dy);
  const k = len > r ? r / len : 1;
  const clamp = (v: number) => Math.max(-1, Math.min(1, v));
  const ax = Math.round(clamp(dx / r) * 32767);
  const ay = Math.round(clamp(-dy / r) * 32767);
  return { knobX: dx * k, knobY: dy * k, x: ax === 0 ? 0 : ax, y: ay === 0 ? 0 : ay };
}

export const TapMaxMs = 180;
export const TapMaxMovePx = 6;
export const TapPressMs = 80;

/** A short touch that hardly moved counts as a press of the stick button. */
export function isStickTap(durationMs: number, maxMovePx: number): boolean {
  return durationMs < TapMaxMs && maxMovePx <= TapMaxMovePx;
}

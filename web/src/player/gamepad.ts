import type { PadState } from './input';

// Browser "standard" gamepad button index → Xbox 360 report bit.
// Indexes 6 and 7 are the analogue triggers and are handled apart.
export const buttonBits: ReadonlyArray<readonly [number, number]> = [
  [0, 0x1000], [1, 0x2000], [2, 0x4000], [3, 0x8000],
  [4, 0x0100], [5, 0x0200],
  [8, 0x0020], [9, 0x0010],
  [10, 0x0040], [11, 0x0080],
  [12, 0x0001], [13, 0x0002], [14, 0x0004], [15, 0x0008],
  [16, 0x0400],
];

export const BitBack = 0x0020;
export const BitStart = 0x0010;
export const BitGuide = 0x0400;

/** The parts of the browser's Gamepad object the mapping reads. */
export interface PadLike {
  buttons: ReadonlyArray<{ pressed: boolean; value: number }>;
  axes: ReadonlyArray<number>;
}

const clamp = (v: number, lo: number, hi: number) =>
  Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : 0;

export function triggerValue(v: number | undefined): number {
  return Math.round(clamp(v ?? 0, 0, 1) * 255);
}

/** A stick axis in −1..1 as a signed 16-bit value; Y axes are negated by the caller's flag. */
export function axisValue(v: number | undefined, negate = false): number {
  let a = clamp(v ?? 0, -1, 1);
  if (negate) a = -a;
  const r = Math.round(a < 0 ? a * 32768 : a * 32767);
  return r === 0 ? 0 : r; // no −0 in comparisons
}

export function mapGamepad(p: PadLike): PadState {
  let buttons = 0;
  for (const [i, bit] of buttonBits) if (p.buttons[i]?.pressed) buttons |= bit;
  return {
    buttons,
    lt: triggerValue(p.buttons[6]?.value),
    rt: triggerValue(p.buttons[7]?.value),
    lx: axisValue(p.axes[0]),
    ly: axisValue(p.axes[1], true),
    rx: axisValue(p.axes[2]),
    ry: axisValue(p.axes[3], true),
  };
}

export function samePad(a: PadState, b: PadState): boolean {
  return a.buttons === b.buttons && a.lt === b.lt && a.rt === b.rt &&
    a.lx === b.lx && a.ly === b.ly && a.rx === b.rx && a.ry === b.ry;
}

export const KeepAliveMs = 250;

/**
 * Decides per pad index whether a state goes out: when it changed since the last one
 * sent for that index, or when the keep-alive interval has passed.
 */
export class PadSender {
  private last = new Map<number, { s: PadState; at: number }>();
  shouldSend(index: number, s: PadState, now: number): boolean {
    const prev = this.last.get(index);
    if (prev && samePad(prev.s, s) && now - prev.at < KeepAliveMs) return false;
    this.last.set(index, { s, at: now });
    return true;
  }
  forget(index: number) { this.last.delete(index); }
}

/**
 * Watches the menu chord: back and start held together for more than a second,
 * or a guide press, toggles the stream menu once per hold.
 */
export class MenuChord {
  private chordSince: number | null = null;
  private fired = false;
  private guideWas = false;
  update(buttons: number, now: number): boolean {
    let toggle = false;
    const guide = (buttons & BitGuide) !== 0;
    if (guide && !this.guideWas) toggle = true;
    this.guideWas = guide;
    const chord = (buttons & (BitBack | BitStart)) === (BitBack | BitStart);
    if (!chord) {
      this.chordSince = null;
      this.fired = false;
    } else if (this.chordSince === null) {
      this.chordSince = now;
    } else if (!this.fired && now - this.chordSince > 1000) {
      this.fired = true;
      toggle = true;
    }
    return toggle;
  }
}

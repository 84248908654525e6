// Binary input messages sent to the PC over the "input" and "events" data channels.
// All multi-byte numbers are little-endian; byte 0 is the message type.

export const MsgGamepad = 1;
export const MsgKey = 2;
export const MsgMouseMove = 3;
export const MsgMouseButton = 4;
export const MsgWheel = 5;
export const MsgPointer = 6;
export const MsgReleaseAll = 7;

/** The PC drops key messages whose code is longer than this, so we never send them. */
export const MaxKeyCodeBytes = 32;

export interface PadState {
  buttons: number; // Xbox 360 report bits, 16 bits
  lt: number; // 0..255
  rt: number; // 0..255
  lx: number; // -32768..32767, up positive for Y
  ly: number;
  rx: number;
  ry: number;
}

export const restingPad: PadState = { buttons: 0, lt: 0, rt: 0, lx: 0, ly: 0, rx: 0, ry: 0 };

export function clampInt(v: number, lo: number, hi: number): number {
  if (!Number.isFinite(v)) return 0;
  const r = Math.round(v);
  return r < lo ? lo : r > hi ? hi : r;
}

const i16 = (v: number) => clampInt(v, -32768, 32767);
const u16 = (v: number) => clampInt(v, 0, 65535);
const u8 = (v: number) => clampInt(v, 0, 255);

export function encodeGamepad(pad: number, s: PadState): Uint8Array {
  const b = new Uint8Array(14);
  const v = new DataView(b.buffer);
  v.setUint8(0, MsgGamepad);
  v.setUint8(1, clampInt(pad, 0, 3));
  v.setUint16(2, u16(s.buttons), true);
  v.setUint8(4, u8(s.lt));
  v.setUint8(5, u8(s.rt));
  v.setInt16(6, i16(s.lx), true);
  v.setInt16(8, i16(s.ly), true);
  v.setInt16(10, i16(s.rx), true);
  v.setInt16(12, i16(s.ry), true);
  return b;
}

/** A key message, or null when the code cannot be sent (empty, non-ASCII or too long). */
export function encodeKey(code: string, down: boolean): Uint8Array | null {
  const n = code.length;
  if (n < 1 || n > MaxKeyCodeBytes) return null;
  const b = new Uint8Array(3 + n);
  b[0] = MsgKey;
  b[1] = down ? 1 : 0;
  b[2] = n;
  for (let i = 0; i < n; i++) {
    const c = code.charCodeAt(i);
    if (c > 0x7f) return null;
    b[3 + i] = c;
  }
  return b;
}

function twoInt16(type: number, a: number, c: number): Uint8Array {
  const b = new Uint8Array(5);
  const v = new DataView(b.buffer);
  v.setUint8(0, type);
  v.setInt16(1, i16(a), true);
  v.setInt16(3, i16(c), true);
  return b;
}

export function encodeMouseMove(dx: number, dy: number): Uint8Array {
  return twoInt16(MsgMouseMove, dx, dy);
}

/** Browser buttons 1..4 keep their number; anything else is the primary button. */
export function mouseButtonFor(browserButton: number): number {
  return Number.isInteger(browserButton) && browserButton >= 1 && browserButton <= 4 ? browserButton : 0;
}

export function encodeMouseButton(button: number, down: boolean): Uint8Array {
  return new Uint8Array([MsgMouseButton, mouseButtonFor(button), down ? 1 : 0]);
}

export function encodeWheel(dx: number, dy: number): Uint8Array {
  return twoInt16(MsgWheel, dx, dy);
}

/** x and y are fractions 0..1 of the drawn picture. */
export function encodePointer(fx: number, fy: number): Uint8Array {
  const b = new Uint8Array(5);
  const v = new DataView(b.buffer);
  v.setUint8(0, MsgPointer);
  v.setUint16(1, u16(fx * 65535), true);
  v.setUint16(3, u16(fy * 65535), true);
  return b;
}

export function encodeReleaseAll(): Uint8Array {
  return new Uint8Array([MsgReleaseAll]);
}

// WheelEvent.deltaMode: 0 pixels, 1 lines, 2 pages.
const wheelFactor = [1.2, 40, 800];

/** Scales a browser wheel delta to the units the PC injects. */
export function scaleWheel(delta: number, deltaMode: number): number {
  const f = wheelFactor[deltaMode] ?? 1.2;
  return i16(delta * f);
}

/**
 * Where a point lands inside the drawn picture of a letterboxed video element,
 * as fractions 0..1, or null when the video has no picture size yet.
 */
export function pointInPicture(
  px: number, py: number,
  box: { left: number; top: number; width: number; height: number },
  videoW: number, videoH: number,
): { x: number; y: number } | null {
  if (!(videoW > 0 && videoH > 0 && box.width > 0 && box.height > 0)) return null;
  const scale = Math.min(box.width / videoW, box.height / videoH);
  const w = videoW * scale;
  const h = videoH * scale;
  const left = box.left + (box.width - w) / 2;
  const top = box.top + (box.height - h) / 2;
  const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);
  return { x: clamp01((px - left) / w), y: clamp01((py - top) / h) };
}

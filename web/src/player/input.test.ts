import { describe, expect, it } from 'vitest';
import {
  encodeGamepad, encodeKey, encodeMouseButton, encodeMouseMove, encodePointer, encodeReleaseAll,
  encodeWheel, pointInPicture, scaleWheel,
} from './input';

const hex = (b: Uint8Array | null) => (b ? Array.from(b, (x) => x.toString(16).padStart(2, '0')).join(' ') : null);

describe('input messages', () => {
  it.each([
    ['gamepad', encodeGamepad(2, { buttons: 0x9001, lt: 255, rt: 7, lx: -32768, ly: 32767, rx: 1, ry: -2 }),
      '01 02 01 90 ff 07 00 80 ff 7f 01 00 fe ff'],
    ['gamepad clamps out-of-range values', encodeGamepad(9, { buttons: 0x1ffff, lt: 300, rt: -4, lx: -40000, ly: 40000, rx: 0.4, ry: NaN }),
      '01 03 ff ff ff 00 00 80 ff 7f 00 00 00 00'],
    ['key down', encodeKey('KeyW', true), '02 01 04 4b 65 79 57'],
    ['key up', encodeKey('ShiftLeft', false), '02 00 09 53 68 69 66 74 4c 65 66 74'],
    ['mouse move', encodeMouseMove(-1, 300), '03 ff ff 2c 01'],
    ['mouse move clamps to 16 bits', encodeMouseMove(99999, -99999), '03 ff 7f 00 80'],
    ['mouse button back', encodeMouseButton(3, true), '04 03 01'],
    ['mouse button 5 goes out as primary', encodeMouseButton(5, false), '04 00 00'],
    ['mouse button −1 goes out as primary', encodeMouseButton(-1, true), '04 00 01'],
    ['wheel', encodeWheel(0, -120), '05 00 00 88 ff'],
    ['pointer', encodePointer(1, 0.5), '06 ff ff 00 80'],
    ['pointer outside the picture clamps', encodePointer(-0.2, 1.7), '06 00 00 ff ff'],
    ['release all', encodeReleaseAll(), '07'],
  ])('%s', (_name, msg, want) => {
    expect(hex(msg)).toBe(want);
  });

  it('sends key codes of 1 to 32 ASCII characters only', () => {
    expect(encodeKey('A'.repeat(32), true)?.length).toBe(35);
    expect(encodeKey('A'.repeat(33), true)).toBeNull();
    expect(encodeKey('', true)).toBeNull();
    expect(encodeKey('Kéy', true)).toBeNull();
  });
});

describe('wheel scaling', () => {
  it.each([
    [100, 0, 120], // pixels ×1.2
    [-3, 1, -120], // lines ×40
    [1, 2, 800], // pages ×800
    [0.4, 0, 0], // rounds
    [100, 2, 32767], // clamps to 16 bits
    [-100, 2, -32768],
  ])('delta %d mode %d → %d', (delta, mode, want) => {
    expect(scaleWheel(delta, mode)).toBe(want);
  });
});

describe('point in the drawn picture', () => {
  const box = { left: 0, top: 0, width: 1000, height: 1000 };
  it('removes letterbox bars', () => {
    // A 16:9 picture in a square box has bars above and below: 1000×562.5 drawn, top at 218.75.
    const cases: Array<[number, number, number, number]> = [
      [500, 218.75, 0.5, 0],
      [1000, 781.25, 1, 1],
      [250, 500, 0.25, 0.5],
      [250, 10, 0.25, 0], // in the bar: clamped to the picture's edge
    ];
    for (const [px, py, x, y] of cases) {
      const p = pointInPicture(px, py, box, 1920, 1080)!;
      expect(p.x).toBeCloseTo(x, 9);
      expect(p.y).toBeCloseTo(y, 9);
    }
  });
  it('has no answer before the video has a size', () => {
    expect(pointInPicture(1, 1, box, 0, 0)).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import { DpadDown, DpadLeft, DpadRight, DpadUp, dpadBits, isStickTap, stickValue, touchPadIndex } from './touch';

describe('on-screen pad index', () => {
  it.each([
    [[], 0], [[0], 1], [[0, 1], 2], [[1], 0], [[0, 2], 1], [[0, 1, 2, 3], 3], [[0, 1, 2], 3],
  ])('real pads %j → %d', (used, want) => {
    expect(touchPadIndex(used)).toBe(want);
  });
});

describe('D-pad angle rule', () => {
  const half = 100;
  const at = (deg: number, dist = 80) => dpadBits(dist * Math.cos((deg * Math.PI) / 180), dist * Math.sin((deg * Math.PI) / 180), half);
  it.each([
    [0, DpadRight], [90, DpadDown], [180, DpadLeft], [-90, DpadUp],
    [45, DpadRight | DpadDown], [-45, DpadUp | DpadRight], [135, DpadDown | DpadLeft], [-135, DpadUp | DpadLeft],
    [60, DpadRight | DpadDown], // both within 3π/8 (67.5°)
    [20, DpadRight], // down is 70° away
    [-170, DpadLeft],
  ])('%d° → %s', (deg, want) => {
    expect(at(deg)).toBe(want);
  });
  it('presses nothing near the centre', () => {
    expect(at(0, 25)).toBe(0);
    expect(at(0, 26)).toBe(DpadRight);
  });
});

describe('stick', () => {
  it.each([
    [0, 0, 0, 0],
    [76, 0, 32767, 0], // full travel is 0.76 of the half width
    [0, -76, 0, 32767], // up on screen is up positive
    [0, 200, 0, -32767], // beyond the travel clamps
    [19, 19, 8192, -8192],
  ])('offset (%d, %d) → (%d, %d)', (dx, dy, x, y) => {
    const v = stickValue(dx, dy, 100);
    expect([v.x, v.y]).toEqual([x, y]);
  });
  it('keeps the knob within the travel radius', () => {
    const v = stickValue(300, 400, 100);
    expect(Math.hypot(v.knobX, v.knobY)).toBeCloseTo(76);
  });
  it.each([
    [100, 3, true], [179, 6, true], [180, 0, false], [50, 7, false],
  ])('tap of %d ms moving %d px → %s', (ms, px, want) => {
    expect(isStickTap(ms, px)).toBe(want);
  });
});

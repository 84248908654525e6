import { describe, expect, it } from 'vitest';
import { MenuChord, PadSender, axisValue, mapGamepad, triggerValue } from './gamepad';

function pad(pressed: number[], values: Record<number, number> = {}, axes: number[] = [0, 0, 0, 0]) {
  const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: pressed.includes(i), value: values[i] ?? (pressed.includes(i) ? 1 : 0) }));
  return { buttons, axes };
}

describe('gamepad mapping', () => {
  it.each([
    [0, 0x1000], [1, 0x2000], [2, 0x4000], [3, 0x8000], [4, 0x0100], [5, 0x0200],
    [8, 0x0020], [9, 0x0010], [10, 0x0040], [11, 0x0080],
    [12, 0x0001], [13, 0x0002], [14, 0x0004], [15, 0x0008], [16, 0x0400],
    [6, 0], [7, 0], // triggers are analogue, never bits
  ])('button %d → bit %s', (index, bit) => {
    expect(mapGamepad(pad([index])).buttons).toBe(bit);
  });

  it('combines buttons', () => {
    expect(mapGamepad(pad([0, 3, 12, 16])).buttons).toBe(0x1000 | 0x8000 | 0x0001 | 0x0400);
  });

  it.each([[0, 0], [1, 255], [0.5, 128], [1.5, 255], [-0.2, 0], [NaN, 0]])('trigger %d → %d', (v, want) => {
    expect(triggerValue(v)).toBe(want);
  });

  it.each([
    [-1, false, -32768], [1, false, 32767], [0.5, false, 16384], [-0.5, false, -16384],
    [-2, false, -32768], [2, false, 32767], [0, true, 0],
    [-1, true, 32767], [1, true, -32768], // Y axes: up (−1 in the browser) is positive
  ])('axis %d (negate %s) → %d', (v, neg, want) => {
    expect(axisValue(v, neg)).toBe(want);
  });

  it('reads triggers from buttons 6 and 7 and negates only the Y axes', () => {
    const s = mapGamepad(pad([], { 6: 0.25, 7: 1 }, [1, -1, -1, 1]));
    expect(s).toEqual({ buttons: 0, lt: 64, rt: 255, lx: 32767, ly: 32767, rx: -32768, ry: -32768 });
  });
});

describe('gamepad sending', () => {
  it('sends a changed state at once and an unchanged one every 250 ms', () => {
    const snd = new PadSender();
    const still = mapGamepad(pad([]));
    const sent: number[] = [];
    for (let t = 0; t <= 1000; t += 4) if (snd.shouldSend(0, still, t)) sent.push(t);
    expect(sent).toEqual([0, 252, 504, 756]);
    expect(snd.shouldSend(0, mapGamepad(pad([0])), 760)).toBe(true);
    expect(snd.shouldSend(1, still, 760)).toBe(true); // each pad index has its own history
  });

  it('toggles the menu on a guide press or back+start held over a second, once per hold', () => {
    const m = new MenuChord();
    const chord = 0x0020 | 0x0010;
    const fired: number[] = [];
    const feed = (buttons: number, t: number) => { if (m.update(buttons, t)) fired.push(t); };
    for (let t = 0; t <= 2000; t += 100) feed(chord, t);
    feed(0, 2100);
    feed(0x0400, 2200);
    feed(0x0400, 2300); // still held: no second toggle
    expect(fired).toEqual([1100, 2200]);
  });
});

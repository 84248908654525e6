import { describe, expect, it } from 'vitest';
import { clearGameLayout, defaultLayout, loadLayout, orientationOf, saveLayout } from './layout';
import { heightToSend, loadSettings } from './settings';

class MemStore {
  m = new Map<string, string>();
  getItem(k: string) { return this.m.get(k) ?? null; }
  setItem(k: string, v: string) { this.m.set(k, v); }
  removeItem(k: string) { this.m.delete(k); }
}

describe('touch layout storage', () => {
  const moved = (x: number) => ({ ...defaultLayout(), face: { x, y: 0, s: 1.2 } });

  it("prefers the game's own layout, then the shared one, then the default", () => {
    const st = new MemStore();
    expect(loadLayout(st, 'landscape', 7)).toEqual(defaultLayout());
    saveLayout(st, 'landscape', moved(0.1));
    expect(loadLayout(st, 'landscape', 7).face.x).toBe(0.1);
    saveLayout(st, 'landscape', moved(0.3), 7);
    expect(loadLayout(st, 'landscape', 7).face.x).toBe(0.3);
    expect(loadLayout(st, 'landscape', 8).face.x).toBe(0.1);
    expect(loadLayout(st, 'portrait', 7)).toEqual(defaultLayout()); // per orientation
    clearGameLayout(st, 'landscape', 7);
    expect(loadLayout(st, 'landscape', 7).face.x).toBe(0.1);
  });

  it('keeps the other orientation when saving one', () => {
    const st = new MemStore();
    saveLayout(st, 'portrait', moved(-0.5), 3);
    saveLayout(st, 'landscape', moved(0.5), 3);
    expect(loadLayout(st, 'portrait', 3).face.x).toBe(-0.5);
  });

  it.each([
    ['not JSON', '{oops'],
    ['a group with text values', JSON.stringify({ landscape: { face: { x: '1', y: 0, s: 1 } } })],
    ['a group that is null', JSON.stringify({ landscape: { dpad: null } })],
    ['an array', '[1,2]'],
  ])("ignores an unreadable game layout (%s) and falls back", (_n, raw) => {
    const st = new MemStore();
    saveLayout(st, 'landscape', moved(0.2));
    st.setItem('hearthplay.touchLayout.5', raw);
    expect(loadLayout(st, 'landscape', 5).face.x).toBe(0.2);
  });

  it('clamps stored offsets and scales to their ranges', () => {
    const st = new MemStore();
    st.setItem('hearthplay.touchLayout', JSON.stringify({ landscape: { stickL: { x: 4, y: -3, s: 9 } } }));
    expect(loadLayout(st, 'landscape').stickL).toEqual({ x: 1, y: -1, s: 1.8 });
  });

  it('calls a window taller than wide portrait', () => {
    expect([orientationOf(360, 800), orientationOf(800, 800), orientationOf(1280, 720)]).toEqual(['portrait', 'landscape', 'landscape']);
  });
});

describe('stream settings', () => {
  it.each([
    ['nothing stored', null, { height: -1, fps: 60, bitrate: 0 }],
    ['a full value', '{"height":1080,"fps":120,"bitrate":20000}', { height: 1080, fps: 120, bitrate: 20000 }],
    ['a missing bit rate means automatic', '{"height":720,"fps":30}', { height: 720, fps: 30, bitrate: 0 }],
    ['a height that is text', '{"height":"720","fps":30}', { height: -1, fps: 60, bitrate: 0 }],
    ['not JSON', 'nope', { height: -1, fps: 60, bitrate: 0 }],
  ])('%s', (_n, raw, want) => {
    const st = new MemStore();
    if (raw !== null) st.setItem('hearthplay.quality', raw);
    expect(loadSettings(st)).toEqual(want);
  });

  it.each([
    [-1, 1000, 1, 1080], [-1, 999, 1, 720], [-1, 540, 2, 1080], [-1, 500, 1.5, 720],
    [0, 400, 1, 0], [1440, 400, 1, 1440],
  ])('setting %d on a %d px screen at ratio %d → %d', (setting, h, dpr, want) => {
    expect(heightToSend(setting, h, dpr)).toBe(want);
  });
});

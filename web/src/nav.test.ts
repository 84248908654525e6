import { describe, expect, it } from 'vitest';
import { type Box, pickInDirection } from './nav';

const box = (left: number, top: number, width = 100, height = 100): Box => ({ left, top, width, height });

describe('directional focus', () => {
  // A shelf of tiles above a second shelf that is scrolled a little to the right.
  const tiles = [box(0, 0), box(120, 0), box(240, 0), box(60, 200), box(180, 200), box(0, -150, 400, 40)];
  it.each([
    [0, 'right', 1], [1, 'left', 0], [2, 'right', -1],
    [0, 'down', 3], [2, 'down', 4], [1, 'down', 3],
    [4, 'up', 1], [3, 'up', 0],
    [1, 'up', 5], // the header bar spans the row
  ] as const)('from %d going %s → %d', (from, dir, want) => {
    const others = tiles.filter((_, i) => i !== from);
    const got = pickInDirection(tiles[from], others, dir);
    expect(got === -1 ? -1 : tiles.indexOf(others[got])).toBe(want);
  });
});

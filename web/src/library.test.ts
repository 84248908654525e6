import { describe, expect, it } from 'vitest';
import type { Game } from './api';
import { buildShelves } from './library';

const never = '0001-01-01T00:00:00Z';
const game = (id: number, added: string, played = never): Game => ({
  id, store: 'steam', storeId: String(id), title: `Game ${id}`, sizeBytes: 0, hidden: false,
  addedAt: added, lastPlayed: played, launchVia: 'Steam', meta: {}, art: {},
});

describe('home shelves', () => {
  const many = Array.from({ length: 20 }, (_, i) => game(i + 1, `2026-01-${String(i + 1).padStart(2, '0')}T10:00:00+01:00`));
  many[4].lastPlayed = '2026-03-01T10:00:00+01:00';
  many[9].lastPlayed = '2026-03-02T10:00:00+01:00';
  const cols = [{ id: 3, name: 'Kids', gameIds: [2, 99, 1] }, { id: 4, name: 'Empty', gameIds: [] }];

  it('orders the default rows and leaves out empty ones', () => {
    const s = buildShelves(many, cols, null);
    expect(s.map((x) => x.key)).toEqual(['played', 'added', 'collection:3', 'all']);
    expect(s[0].games.map((g) => g.id)).toEqual([10, 5]); // most recent first; never-played left out
    expect(s[1].games[0].id).toBe(20);
    expect(s[2].games.map((g) => g.id)).toEqual([2, 1]); // unknown ids dropped, order kept
  });

  it("follows the person's own list, skipping collections that are gone", () => {
    const s = buildShelves(many, cols, ['all', 'collection:8', 'collection:3']);
    expect(s.map((x) => x.key)).toEqual(['all', 'collection:3']);
  });

  it('shows nothing for an empty library', () => {
    expect(buildShelves([], cols, null)).toEqual([]);
  });
});

import { isNever, type ArtKind, type Collection, type Game } from './api';

export interface Shelf { key: string; title: string; games: Game[]; grid?: boolean }

const ShelfSize = 16;

function time(t: string): number {
  const v = Date.parse(t);
  return Number.isFinite(v) ? v : 0;
}

/**
 * The home screen's rows: the person's own shelf list when they chose one, else recently
 * played, recently added, the collections, and everything. Empty shelves are left out.
 */
export function buildShelves(games: Game[], collections: Collection[], chosen: string[] | null): Shelf[] {
  const byId = new Map(games.map((g) => [g.id, g]));
  const make = (key: string): Shelf | null => {
    if (key === 'played') {
      const list = games.filter((g) => !isNever(g.lastPlayed)).sort((a, b) => time(b.lastPlayed) - time(a.lastPlayed));
      return { key, title: 'Recently played', games: list.slice(0, ShelfSize) };
    }
    if (key === 'added') {
      const list = [...games].sort((a, b) => time(b.addedAt) - time(a.addedAt));
      return { key, title: 'Recently added', games: list.slice(0, ShelfSize) };
    }
    if (key === 'all') return { key, title: 'All games', games, grid: true };
    const m = /^collection:(\d+)$/.exec(key);
    if (m) {
      const c = collections.find((x) => x.id === Number(m[1]));
      if (!c) return null;
      return { key, title: c.name, games: c.gameIds.map((id) => byId.get(id)).filter((g): g is Game => !!g) };
    }
    return null;
  };
  const keys = chosen ?? ['played', 'added', ...collections.map((c) => `collection:${c.id}`), 'all'];
  const out: Shelf[] = [];
  for (const k of keys) {
    const s = make(k);
    if (s && s.games.length) out.push(s);
  }
  // "Recently added" repeats "All games" when the library is small.
  if (!chosen && games.length <= ShelfSize) return out.filter((s) => s.key !== 'added');
  return out;
}

/** Which picture suits a tile shape, best first. */
export function artFor(g: Game, shape: string): string | undefined {
  const order: ArtKind[] = shape === 'landscape' ? ['wide', 'hero', 'cover'] : ['cover', 'wide', 'hero'];
  for (const k of order) if (g.art[k]) return g.art[k];
  return undefined;
}

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '';
  const gb = bytes / 1e9;
  return gb >= 1 ? `${gb.toFixed(gb >= 10 ? 0 : 1)} GB` : `${Math.max(1, Math.round(bytes / 1e6))} MB`;
}

export const storeNames: Record<string, string> = { steam: 'Steam', epic: 'Epic Games', gog: 'GOG' };

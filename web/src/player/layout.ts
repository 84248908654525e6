// On-screen control layouts: an offset and a scale per group, kept per orientation,
// for all games and per game; a game's own layout wins.

export const groupNames = ['lt', 'rt', 'center', 'stickL', 'stickR', 'dpad', 'face'] as const;
export type GroupName = (typeof groupNames)[number];
export interface GroupPlace { x: number; y: number; s: number }
export type Layout = Record<GroupName, GroupPlace>;
export type Orientation = 'portrait' | 'landscape';

export const LayoutKey = 'hearthplay.touchLayout';
export const MinScale = 0.6;
export const MaxScale = 1.8;

export function defaultLayout(): Layout {
  const l = {} as Layout;
  for (const g of groupNames) l[g] = { x: 0, y: 0, s: 1 };
  return l;
}

export function orientationOf(width: number, height: number): Orientation {
  return height > width ? 'portrait' : 'landscape';
}

export function storageKey(gameId?: number | null): string {
  return gameId != null ? `${LayoutKey}.${gameId}` : LayoutKey;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function clampPlace(p: GroupPlace): GroupPlace {
  return { x: clamp(p.x, -1, 1), y: clamp(p.y, -1, 1), s: clamp(p.s, MinScale, MaxScale) };
}

function isNum(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** A stored layout of one orientation, or null when it cannot be read. */
export function parseLayout(v: unknown): Layout | null {
  if (!v || typeof v !== 'object') return null;
  const out = defaultLayout();
  for (const g of groupNames) {
    const p = (v as Record<string, unknown>)[g];
    if (p === undefined) continue;
    if (!p || typeof p !== 'object') return null;
    const { x, y, s } = p as Record<string, unknown>;
    if (!isNum(x) || !isNum(y) || !isNum(s)) return null;
    out[g] = clampPlace({ x, y, s });
  }
  return out;
}

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function readEntry(store: Store, key: string, o: Orientation): Layout | null {
  let raw: string | null;
  try { raw = store.getItem(key); } catch { return null; }
  if (!raw) return null;
  try {
    const all = JSON.parse(raw) as Record<string, unknown>;
    return all && typeof all === 'object' ? parseLayout(all[o]) : null;
  } catch { return null; }
}

/** The layout to use: the game's own, else the one for all games, else the default. */
export function loadLayout(store: Store, o: Orientation, gameId?: number | null): Layout {
  if (gameId != null) {
    const own = readEntry(store, storageKey(gameId), o);
    if (own) return own;
  }
  return readEntry(store, storageKey(null), o) ?? defaultLayout();
}

/** Saves one orientation, keeping what is stored for the other. */
export function saveLayout(store: Store, o: Orientation, layout: Layout, gameId?: number | null): void {
  const key = storageKey(gameId);
  let all: Record<string, unknown> = {};
  try {
    const raw = store.getItem(key);
    const parsed = raw ? JSON.parse(raw) : null;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) all = parsed;
  } catch { /* an unreadable entry is replaced */ }
  all[o] = layout;
  try { store.setItem(key, JSON.stringify(all)); } catch { /* storage full or blocked */ }
}

/** Drops the game's own layout for one orientation so the shared one applies again. */
export function clearGameLayout(store: Store, o: Orientation, gameId: number): void {
  const key = storageKey(gameId);
  try {
    const raw = store.getItem(key);
    const all = raw ? JSON.parse(raw) : null;
    if (!all || typeof all !== 'object') { store.removeItem(key); return; }
    delete all[o];
    if (Object.keys(all).length === 0) store.removeItem(key);
    else store.setItem(key, JSON.stringify(all));
  } catch { try { store.removeItem(key); } catch { /* ignore */ } }
}

import { useRef, useState } from 'preact/hooks';

// What a form shows is the PC's saved values with the person's own edits laid over them.
// A refresh from the PC replaces only the saved values: a field the person touched keeps
// what they typed until they save it or give it up, and the buttons compare against the
// newest saved values.

export type Edits<T> = Partial<T>;

/** Plain data (strings, numbers, booleans, arrays and records of them) compared by value. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function shown<T extends object>(saved: T, edits: Edits<T>): T {
  return { ...saved, ...edits };
}

/** Whether any touched field differs from what is saved: what a Save button waits for. */
export function differs<T extends object>(saved: T, edits: Edits<T>): boolean {
  return (Object.keys(edits) as Array<keyof T>).some((k) => !sameValue(edits[k], saved[k]));
}

/**
 * The edits left once `sent` was saved: a field still holding what was sent is settled,
 * one the person changed again while the save was on its way stays theirs.
 */
export function settled<T extends object>(edits: Edits<T>, sent: Partial<T>): Edits<T> {
  const out: Edits<T> = {};
  for (const k of Object.keys(edits) as Array<keyof T>) {
    if (!(k in sent) || !sameValue(edits[k], sent[k])) out[k] = edits[k];
  }
  return out;
}

export interface Draft<T extends object> {
  /** What the form shows. */
  value: T;
  /** Some field differs from the saved values. */
  changed: boolean;
  /** Touches a field: a value, or a change of what the field shows now. */
  set<K extends keyof T>(key: K, v: T[K] | ((now: T[K]) => T[K])): void;
  /** After a save of `sent` whose result is now in the saved values. */
  settle(sent: Partial<T>): void;
  /** Gives up every edit; the form shows the saved values again. */
  cancel(): void;
}

/**
 * A form over `saved`, which the caller keeps current from the PC (a prop, or the state a
 * refresh writes): nothing a refresh does reaches a field the person has touched.
 */
export function useDraft<T extends object>(saved: T): Draft<T> {
  const [edits, setEdits] = useState<Edits<T>>({});
  return {
    value: shown(saved, edits),
    changed: differs(saved, edits),
    set: (key, v) => setEdits((e) => {
      const now = (key in e ? e[key] : saved[key]) as T[typeof key];
      return { ...e, [key]: typeof v === 'function' ? (v as (n: typeof now) => typeof now)(now) : v };
    }),
    settle: (sent) => setEdits((e) => settled(e, sent)),
    cancel: () => setEdits({}),
  };
}

/**
 * Tells whether an answer is still the newest one asked for, so a slow refresh asked
 * before a later one can't land on top of it.
 */
export function useLatest() {
  const counter = useRef(0);
  return () => {
    const mine = ++counter.current;
    return () => mine === counter.current;
  };
}

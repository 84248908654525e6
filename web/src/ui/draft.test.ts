import { describe, expect, it } from 'vitest';
import { differs, sameValue, settled, shown } from './draft';

describe('a form over saved values', () => {
  it('shows touched fields over the saved ones, whatever a refresh brings', () => {
    const edits = { title: '' };
    // The refresh that follows another change still holds the old saved title.
    const refreshed = { title: 'Quest of Probes', art: 'cover' };
    expect(shown(refreshed, edits)).toEqual({ title: '', art: 'cover' });
    expect(differs(refreshed, edits)).toBe(true);
  });

  it.each([
    ['nothing touched', { minutes: 60, allowed: [1] }, {}, false],
    ['touched back to the saved value', { minutes: 60, allowed: [1] }, { minutes: 60 }, false],
    ['a number changed', { minutes: 60, allowed: [1] }, { minutes: 90 }, true],
    ['a list changed', { minutes: 60, allowed: [1] }, { allowed: [1, 2] }, true],
    ['a list with the same members', { minutes: 60, allowed: [1, 2] }, { allowed: [1, 2] }, false],
    ['a refresh caught up with the edit', { minutes: 90, allowed: [1] }, { minutes: 90 }, false],
  ])('says whether it needs saving: %s', (_, saved, edits, want) => {
    expect(differs(saved, edits)).toBe(want);
  });

  it('settles only the fields that still hold what was sent', () => {
    // The person typed on while the save was on its way: their newer text stays.
    expect(settled({ title: 'Quest of Probes 2' }, { title: 'Quest of Probes' })).toEqual({ title: 'Quest of Probes 2' });
    expect(settled({ title: 'Quest of Probes' }, { title: 'Quest of Probes' })).toEqual({});
    // Fields the save did not carry are not its business.
    expect(settled<{ minutes: number; accent: string }>({ minutes: 30, accent: '#FFFFFF' }, { minutes: 30 })).toEqual({ accent: '#FFFFFF' });
    expect(settled({ allowed: [2, 1] }, { allowed: [2, 1] })).toEqual({});
  });

  it.each([
    [null, null, true], [null, '', false], ['', 0, false], [[1, 2], [2, 1], false], [[], {}, false],
    [{ a: [1], b: null }, { a: [1], b: null }, true], [{ a: 1 }, { a: 1, b: undefined }, false],
  ])('compares plain data by value: %j and %j', (a, b, want) => {
    expect(sameValue(a, b)).toBe(want);
  });
});

// @vitest-environment happy-dom
import { h } from 'preact';
import { describe, expect, it } from 'vitest';
import type { Collection, Game, Limits, Me, OverrideInfo, Prefs } from '../api';
import { defaultPrefs } from '../prefs';
import { button, click, dialog, field, settle, show, type, until, withFakePC } from '../testing/dom';
import { Account } from './Account';
import { GamePage } from './GamePage';
import { Household } from './Household';

// A refresh from the PC that arrives while a person is editing a form must leave what they
// typed alone, and the form's buttons must compare against the newest saved values.

const admin: Me = { user: { id: 1, username: 'Alex', role: 'admin', color: '#7C9CFF' }, prefs: defaultPrefs };

const t = withFakePC();

const never = '0001-01-01T00:00:00Z';
function gameOf(title: string): Game {
  return {
    id: 7, store: 'steam', storeId: '4242', title, sizeBytes: 0, hidden: false, addedAt: never, lastPlayed: never,
    launchVia: 'Steam', meta: {}, art: {},
  };
}

describe('the Customise dialog', () => {
  async function openCustomise(over: OverrideInfo) {
    let overrides = over;
    t.pc.on('GET', '/api/games/7', () => gameOf(overrides.title || overrides.baseTitle))
      .on('GET', '/api/admin/games/7/overrides', () => overrides)
      .on('DELETE', '/api/admin/games/7/art/cover', () => {
        overrides = { ...overrides, art: overrides.art.filter((k) => k !== 'cover') };
        return gameOf(overrides.title || overrides.baseTitle);
      })
      .on('PUT', '/api/admin/games/7/title', (b) => {
        overrides = { ...overrides, title: String((b as { title: string }).title).trim() };
        return gameOf(overrides.title || overrides.baseTitle);
      });
    t.shown = show(h(GamePage, { id: 7 }), admin);
    await click(await until(() => button(t.shown!.root, 'Customise')));
    const d = await until(() => dialog(/^Customise /));
    const title = await until(() => {
      const f = field(d, 'Title');
      expect(f.value).toBe(over.title);
      return f;
    });
    return { d, title };
  }

  it('keeps a title cleared while the refresh after "Use the store\'s" was on its way', { timeout: 30_000 }, async () => {
    const { d, title } = await openCustomise({ baseTitle: 'Probe Quest', title: 'Quest of Probes', art: ['cover'] });
    expect(button(d, 'Save title').disabled).toBe(true);

    const refresh = t.pc.hold('GET', '/api/admin/games/7/overrides');
    await click(button(d, "Use the store's"));
    await refresh.arrived;
    await type(title, '');
    refresh.release();
    // The refresh landed: the picture is the store's again ...
    await until(() => expect(d.textContent).not.toContain('Your picture'));
    // ... and the field still holds what the person typed, different from the saved title.
    expect(title.value).toBe('');
    expect(button(d, 'Save title').disabled).toBe(false);

    await click(button(d, 'Save title'));
    await until(() => expect(t.shown!.toasts).toContain("The store's title is back."));
    expect(t.pc.requests('PUT', '/api/admin/games/7/title').map((r) => r.body)).toEqual([{ title: '' }]);
    // Saved: the field shows the saved (empty) title and there is nothing left to save.
    await until(() => expect(button(d, 'Save title').disabled).toBe(true));
    expect(title.value).toBe('');
  });

  it('follows a refresh in a field the person has not touched, and settles a saved one', { timeout: 30_000 }, async () => {
    const { d, title } = await openCustomise({ baseTitle: 'Probe Quest', title: '', art: ['cover'] });
    await type(title, '  Quest of Probes  ');
    await click(button(d, 'Save title'));
    await until(() => expect(t.shown!.toasts).toContain('Title changed.'));
    // The PC trimmed it; the field, no longer the person's, shows what was saved.
    await until(() => expect(title.value).toBe('Quest of Probes'));
    expect(button(d, 'Save title').disabled).toBe(true);

    // A refresh asked before a later one must not land on top of it: the one after
    // "Use the store's" is slow, and answers after the one that follows the next save.
    const slow = t.pc.hold('GET', '/api/admin/games/7/overrides');
    await click(button(d, "Use the store's"));
    await slow.arrived;
    await type(title, 'Probe Quest II');
    await click(button(d, 'Save title'));
    await until(() => expect(t.shown!.toasts.filter((t) => t === 'Title changed.')).toHaveLength(2));
    await until(() => expect(button(d, 'Save title').disabled).toBe(true));
    slow.release();
    await settle();
    await until(() => expect(title.value).toBe('Probe Quest II'));
    expect(button(d, 'Save title').disabled).toBe(true);
  });
});

describe('the Household page', () => {
  function household() {
    let cols: Collection[] = [{ id: 1, name: 'Family', gameIds: [] }];
    let mia: Limits = { userId: 3, allowedCollections: [], dailyMinutes: 0, hasPin: false, usedSeconds: 0 };
    const state = {
      rename: (id: number, name: string) => { cols = cols.map((c) => (c.id === id ? { ...c, name } : c)); },
      allow: (ids: number[]) => { mia = { ...mia, allowedCollections: ids }; },
    };
    t.pc.on('GET', '/api/admin/limits', () => ({ collections: cols.map(({ id, name }) => ({ id, name })), people: [mia] }))
      .on('GET', '/api/admin/users', () => [admin.user, { id: 3, username: 'Mia', role: 'restricted', color: '#F47FB5' }])
      .on('GET', '/api/collections', () => cols)
      .on('GET', '/api/games?hidden=1', () => [])
      .on('GET', '/api/admin/devices', () => ({ devices: [], thisDevice: false }))
      .on('POST', '/api/admin/collections', (b) => {
        const c = { id: cols.length + 1, name: (b as { name: string }).name, gameIds: [] };
        cols = [...cols, c];
        return c;
      })
      .on('PUT', '/api/admin/users/3/limits', (b) => {
        const r = b as { allowedCollections: number[]; dailyMinutes: number };
        mia = { ...mia, allowedCollections: r.allowedCollections, dailyMinutes: r.dailyMinutes };
        return mia;
      });
    return state;
  }
  const miaCard = (root: HTMLElement) => Array.from(root.querySelectorAll<HTMLElement>('section.card'))
    .find((s) => s.querySelector('h2')?.textContent === 'Mia')!;
  const radio = (scope: HTMLElement, name: string) => Array.from(scope.querySelectorAll<HTMLElement>('[role="radio"]'))
    .find((b) => b.textContent === name)!;
  const chip = (scope: HTMLElement, name: string) => Array.from(scope.querySelectorAll<HTMLElement>('button.chip'))
    .find((b) => b.textContent === name)!;

  it('keeps limits, a PIN, a device name and a new collection name typed before a refresh', { timeout: 30_000 }, async () => {
    const server = household();
    t.shown = show(h(Household, {}), admin);
    const root = t.shown.root;
    const card = await until(() => { const c = miaCard(root); expect(c).toBeTruthy(); return c; });
    expect(button(card, 'Save limits').disabled).toBe(true);

    // The person edits: a daily limit, a PIN, this device's name, and starts a rename.
    await click(radio(card, '1 h'));
    expect(button(card, 'Save limits').disabled).toBe(false);
    await type(field(card, 'New PIN for Mia'), '4321');
    await type(await until(() => field(root, 'Device name')), 'Living-room TV');
    await click(await until(() => button(root, 'Rename')));

    // Meanwhile, another admin renames the collection and lets Mia play it.
    server.rename(1, 'Family night');
    server.allow([1]);
    // Adding a collection refreshes the collections and everyone's limits.
    await type(field(root, 'Collection name'), 'Racing');
    await click(button(root, 'Add collection'));
    await until(() => expect(root.textContent).toContain('Racing'));
    await until(() => expect(chip(miaCard(root), 'Family night').getAttribute('aria-pressed')).toBe('true'));

    // Untouched fields followed the refresh; touched ones kept what was typed.
    expect(field(root, 'New name for Family night').value).toBe('Family night');
    const after = miaCard(root);
    expect(radio(after, '1 h').getAttribute('aria-checked')).toBe('true');
    expect(button(after, 'Save limits').disabled).toBe(false);
    expect(field(after, 'New PIN for Mia').value).toBe('4321');
    expect(button(after, 'Set PIN').disabled).toBe(false);
    expect(field(root, 'Device name').value).toBe('Living-room TV');

    // The new name, once typed, survives the next refresh too.
    await type(field(root, 'New name for Family night'), 'Weekend');
    await type(field(root, 'Collection name'), 'Puzzles');
    await click(button(root, 'Add collection'));
    await until(() => expect(root.textContent).toContain('Puzzles'));
    expect(field(root, 'New name for Family night').value).toBe('Weekend');

    // Saving sends the refreshed collections with the typed limit, and leaves nothing to save.
    await click(button(after, 'Save limits'));
    await until(() => expect(t.shown!.toasts).toContain("Saved Mia's limits."));
    expect(t.pc.requests('PUT', '/api/admin/users/3/limits').map((r) => r.body)).toEqual([{ allowedCollections: [1], dailyMinutes: 60 }]);
    await until(() => expect(button(miaCard(root), 'Save limits').disabled).toBe(true));
  });
});

describe('the Appearance form', () => {
  it('keeps a chosen theme when a fresh copy of the saved appearance arrives', { timeout: 30_000 }, async () => {
    const withPrefs = (p: Partial<Prefs>): Me => ({ ...admin, prefs: { ...defaultPrefs, ...p } });
    t.pc.on('GET', '/api/me/sessions', () => []).on('PUT', '/api/me/prefs', (b) => b);
    let saved: Me | null = null;
    t.shown = show(h(Account, {}), withPrefs({}), { setMe: (m) => { saved = m; } });
    const root = t.shown.root;
    const theme = (name: string) => Array.from(root.querySelectorAll<HTMLElement>('[role="radio"]')).find((b) => b.textContent === name)!;
    await click(theme('Light'));

    // Another device saved a new accent colour; the session refresh brings it here.
    await t.shown.update({ me: withPrefs({ accent: '#4FD1C5' }) });
    expect(theme('Light').getAttribute('aria-checked')).toBe('true');
    expect(field(root, 'Accent colour code').value).toBe('#4FD1C5');
    // The preview shows both: the person's choice over the newest saved appearance.
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(document.documentElement.style.getPropertyValue('--accent')).toBe('#4FD1C5');

    await click(button(root, 'Save appearance'));
    await until(() => expect(t.shown!.toasts).toContain('Appearance saved.'));
    const sent = t.pc.requests('PUT', '/api/me/prefs').map((r) => r.body as Prefs);
    expect(sent.map((p) => [p.theme, p.accent])).toEqual([['light', '#4FD1C5']]);
    expect(saved!.prefs.theme).toBe('light');
  });
});

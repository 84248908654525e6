// @vitest-environment happy-dom
import { h } from 'preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Me } from '../api';
import { defaultPrefs } from '../prefs';
import { FakePC } from '../testing/fakepc';
import { settle, show, type Shown, until, useOrigin } from '../testing/dom';
import { Handoff, takeHandoffToken } from './Handoff';

const member: Me = { user: { id: 2, username: 'Sam', role: 'member', color: '#7C9CFF' }, prefs: defaultPrefs };

let pc: FakePC;
let shown: Shown | null = null;
beforeEach(async () => {
  pc = new FakePC();
  useOrigin(await pc.start());
});
afterEach(async () => {
  shown?.unmount();
  shown = null;
  await settle();
  await pc.stop();
});

describe('arriving through a handoff link', () => {
  it('takes the token out of the address before using it', () => {
    history.replaceState(null, '', '/handoff#tok-123');
    expect(takeHandoffToken()).toBe('tok-123');
    expect(location.hash).toBe('');
    expect(location.pathname).toBe('/handoff');
  });

  it('signs in with the token and goes to the library', { timeout: 30_000 }, async () => {
    pc.on('POST', '/api/handoff', () => member.user);
    let refreshed = 0;
    history.replaceState(null, '', '/handoff');
    shown = show(h(Handoff, { token: 'tok-123' }), member, { refreshMe: async () => { refreshed++; return member; } });
    await until(() => expect(location.pathname).toBe('/'));
    expect(pc.requests('POST', '/api/handoff').map((r) => r.body)).toEqual([{ token: 'tok-123' }]);
    expect(refreshed).toBe(1);
  });

  it('offers sign-in when the link has expired or is incomplete', { timeout: 30_000 }, async () => {
    pc.on('POST', '/api/handoff', () => ({ status: 410, body: { error: 'that link has expired; sign in instead' } }));
    shown = show(h(Handoff, { token: 'old' }), member);
    await until(() => expect(shown!.root.textContent).toContain('that link has expired; sign in instead'));
    expect(shown.root.querySelector('a[href="/signin"]')).not.toBeNull();
    shown.unmount();

    shown = show(h(Handoff, { token: '' }), member);
    await until(() => expect(shown!.root.textContent).toContain('This link is incomplete.'));
    expect(pc.requests('POST', '/api/handoff')).toHaveLength(1);
  });
});

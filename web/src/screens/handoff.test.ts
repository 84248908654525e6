// @vitest-environment happy-dom
import { h } from 'preact';
import { describe, expect, it } from 'vitest';
import type { Me } from '../api';
import { defaultPrefs } from '../prefs';
import { show, until, withFakePC } from '../testing/dom';
import { Handoff, takeHandoffToken } from './Handoff';

const member: Me = { user: { id: 2, username: 'Sam', role: 'member', color: '#7C9CFF' }, prefs: defaultPrefs };

const t = withFakePC();

describe('arriving through a handoff link', () => {
  it('takes the token out of the address before using it', () => {
    history.replaceState(null, '', '/handoff#tok-123');
    expect(takeHandoffToken()).toBe('tok-123');
    expect(location.hash).toBe('');
    expect(location.pathname).toBe('/handoff');
  });

  it('signs in with the token and goes to the library', { timeout: 30_000 }, async () => {
    t.pc.on('POST', '/api/handoff', () => member.user);
    let refreshed = 0;
    history.replaceState(null, '', '/handoff');
    t.shown = show(h(Handoff, { token: 'tok-123' }), member, { refreshMe: async () => { refreshed++; return member; } });
    await until(() => expect(location.pathname).toBe('/'));
    expect(t.pc.requests('POST', '/api/handoff').map((r) => r.body)).toEqual([{ token: 'tok-123' }]);
    expect(refreshed).toBe(1);
  });

  it('offers sign-in when the link has expired or is incomplete', { timeout: 30_000 }, async () => {
    t.pc.on('POST', '/api/handoff', () => ({ status: 410, body: { error: 'that link has expired; sign in instead' } }));
    t.shown = show(h(Handoff, { token: 'old' }), member);
    await until(() => expect(t.shown!.root.textContent).toContain('that link has expired; sign in instead'));
    expect(t.shown.root.querySelector('a[href="/signin"]')).not.toBeNull();
    t.shown.unmount();

    t.shown = show(h(Handoff, { token: '' }), member);
    await until(() => expect(t.shown!.root.textContent).toContain('This link is incomplete.'));
    expect(t.pc.requests('POST', '/api/handoff')).toHaveLength(1);
  });
});

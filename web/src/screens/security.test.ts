// @vitest-environment happy-dom
import { h } from 'preact';
import { describe, expect, it } from 'vitest';
import type { Me } from '../api';
import { defaultPrefs } from '../prefs';
import { button, click, dialog, field, show, type, until, withFakePC } from '../testing/dom';
import { groupSecret, TwoStep } from './Security';

const me: Me = { user: { id: 1, username: 'Alex', role: 'admin', color: '#7C9CFF' }, prefs: defaultPrefs };
const codes = Array.from({ length: 10 }, (_, i) => `abcd${i}-efgh${i}`);

const t = withFakePC();

describe('two-step sign-in', () => {
  it('goes from the QR code and key to a confirmed code to the recovery codes, t.shown once', async () => {
    let enabled = false;
    t.pc.on('GET', '/api/me/2fa', () => ({ enabled, recoveryLeft: enabled ? 10 : 0 }))
      .on('POST', '/api/me/2fa/setup', () => ({ secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', uri: 'otpauth://totp/x' }))
      .on('POST', '/api/me/2fa/enable', () => { enabled = true; return { recoveryCodes: codes }; });
    t.shown = show(h(TwoStep, {}), me);
    await click(await until(() => button(t.shown!.root, 'Turn on')));
    const d = await until(() => dialog(/^Turn on two-step/));
    expect(d.querySelector('img.qr')?.getAttribute('src')).toBe('/api/me/2fa/qr');
    expect(d.querySelector('code.secret')?.textContent).toBe('JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP');
    await click(button(d, 'Next'));
    await type(await until(() => field(dialog(/^Turn on two-step/), 'Code')), '123 456');
    await click(button(dialog(/^Turn on two-step/), 'Turn on'));
    const saved = await until(() => dialog(/^Save your recovery codes/));
    expect(Array.from(saved.querySelectorAll('.recovery-codes code')).map((c) => c.textContent)).toEqual(codes);
    expect(t.pc.requests('POST', '/api/me/2fa/enable').map((r) => r.body)).toEqual([{ code: '123 456' }]);
    await click(button(saved, "I've saved them"));
    await until(() => expect(t.shown!.root.textContent).toContain('10 recovery codes left.'));
    expect(document.querySelector('.recovery-codes')).toBeNull();
  });

  it('turns off with the password alone when one is typed', async () => {
    let enabled = true;
    t.pc.on('GET', '/api/me/2fa', () => ({ enabled, recoveryLeft: 3 }))
      .on('POST', '/api/me/2fa/disable', () => { enabled = false; return { status: 204, body: null }; });
    t.shown = show(h(TwoStep, {}), me);
    await click(await until(() => button(t.shown!.root, 'Turn off')));
    const d = await until(() => dialog(/^Turn off two-step/));
    await type(field(d, 'Or a code'), '654321');
    await type(field(d, 'Password'), 'correct horse');
    await click(button(d, 'Turn off'));
    await until(() => expect(t.shown!.toasts).toContain('Two-step sign-in is off.'));
    expect(t.pc.requests('POST', '/api/me/2fa/disable').map((r) => r.body)).toEqual([{ password: 'correct horse', code: '' }]);
    expect(groupSecret('ABCDEFGHIJ')).toBe('ABCD EFGH IJ');
  });
});

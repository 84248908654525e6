// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import type { Prefs } from './api';
import { applyPrefs, contrastOn, defaultPrefs, prefsProblem, withDefaults } from './prefs';

describe('appearance rules', () => {
  it.each<[string, Partial<Prefs>, boolean]>([
    ['defaults', {}, true],
    ['accent without #', { accent: '7C9CFF' }, false],
    ['accent lower case', { accent: '#abcdef' }, true],
    ['unknown theme', { theme: 'neon' as Prefs['theme'] }, false],
    ['empty radius', { radius: '' }, true],
    ['angle 360', { gradientAngle: 360 }, true],
    ['angle 361', { gradientAngle: 361 }, false],
    ['gradient colour short', { gradientA: '#abc' }, false],
    ['41 shelves', { shelves: Array.from({ length: 41 }, (_, i) => `collection:${i + 1}`) }, false],
    ['repeated shelf', { shelves: ['all', 'all'] }, false],
    ['collection 0', { shelves: ['collection:0'] }, false],
    ['collection shelves', { shelves: ['played', 'collection:12', 'all'] }, true],
    ['custom CSS of 20480 bytes', { customCss: 'a'.repeat(20480) }, true],
    ['custom CSS of 20481 bytes', { customCss: 'a'.repeat(20479) + 'é' }, false], // counted in bytes
  ])('%s', (_n, over, ok) => {
    expect(prefsProblem({ ...defaultPrefs, ...over }) === null).toBe(ok);
  });

  it('reads partial values over the defaults and drops invalid ones', () => {
    expect(withDefaults({ theme: 'oled' })).toEqual({ ...defaultPrefs, theme: 'oled' });
    expect(withDefaults({ theme: 'oled', accent: 'red' })).toEqual(defaultPrefs);
  });

  it('picks readable text on the accent', () => {
    expect(contrastOn('#7C9CFF')).toBe('#0b0e13');
    expect(contrastOn('#1a237e')).toBe('#ffffff');
  });

  it('puts the home-screen icon in the accent colour', () => {
    const doc = document.implementation.createHTMLDocument('t');
    const link = doc.createElement('link');
    link.rel = 'apple-touch-icon';
    link.href = '/icon/7C9CFF-180.png';
    doc.head.appendChild(link);
    applyPrefs({ ...defaultPrefs, accent: '#3ddc97' }, doc);
    expect(link.getAttribute('href')).toBe('/icon/3DDC97-180.png');
  });
});

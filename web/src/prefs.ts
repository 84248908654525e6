import type { Prefs } from './api';

export const defaultPrefs: Prefs = {
  theme: 'dark', accent: '#7C9CFF', tile: 'square', density: 'comfortable', radius: 'round',
  gradientA: '', gradientB: '', gradientMid: '', gradientAngle: 0, hideTitles: false, shelves: null, customCss: '',
};

const colour = /^#[0-9A-Fa-f]{6}$/;
const collectionShelf = /^collection:[1-9][0-9]{0,17}$/;

export function validShelf(s: string): boolean {
  return s === 'played' || s === 'added' || s === 'all' || collectionShelf.test(s);
}

/** The same rules the PC applies, so the form can say what is wrong before saving. */
export function prefsProblem(p: Prefs): string | null {
  if (!['dark', 'oled', 'light', 'gradient'].includes(p.theme)) return 'Pick one of the themes.';
  if (!colour.test(p.accent)) return 'The accent colour must look like #7C9CFF.';
  if (!['square', 'portrait', 'landscape'].includes(p.tile)) return 'Pick a tile shape.';
  if (!['comfortable', 'compact'].includes(p.density)) return 'Pick a density.';
  if (!['', 'square', 'soft', 'round', 'extra'].includes(p.radius)) return 'Pick a corner style.';
  for (const c of [p.gradientA, p.gradientB, p.gradientMid]) {
    if (c !== '' && !colour.test(c)) return 'Gradient colours must look like #7C9CFF.';
  }
  if (!Number.isInteger(p.gradientAngle) || p.gradientAngle < 0 || p.gradientAngle > 360) return 'The gradient angle must be 0 to 360.';
  if (p.shelves !== null) {
    if (p.shelves.length > 40 || new Set(p.shelves).size !== p.shelves.length || !p.shelves.every(validShelf)) {
      return 'The shelves list is not valid.';
    }
  }
  if (new TextEncoder().encode(p.customCss).length > 20480) return 'Custom CSS can be at most 20 KB.';
  return null;
}

/** Reads what the PC sent over the defaults, like the PC does with stored values. */
export function withDefaults(p: Partial<Prefs> | null | undefined): Prefs {
  const merged = { ...defaultPrefs, ...(p ?? {}) } as Prefs;
  return prefsProblem(merged) ? { ...defaultPrefs } : merged;
}

const radiusPx: Record<string, string> = { '': '14px', square: '2px', soft: '8px', round: '14px', extra: '24px' };

function hexToRgb(h: string): [number, number, number] {
  const n = parseInt(h.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** Text colour that reads on the given background: dark on light accents, light on dark ones. */
export function contrastOn(h: string): string {
  const [r, g, b] = hexToRgb(h).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  const lum = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return lum > 0.3 ? '#0b0e13' : '#ffffff';
}

/** Applies the appearance to the document. */
export function applyPrefs(p: Prefs, doc: Document = document): void {
  const root = doc.documentElement;
  root.dataset.theme = p.theme;
  root.dataset.tile = p.tile;
  root.dataset.density = p.density;
  root.dataset.hideTitles = p.hideTitles ? '1' : '0';
  const st = root.style;
  st.setProperty('--accent', p.accent);
  const [r, g, b] = hexToRgb(p.accent);
  st.setProperty('--accent-rgb', `${r} ${g} ${b}`);
  st.setProperty('--on-accent', contrastOn(p.accent));
  st.setProperty('--radius', radiusPx[p.radius] ?? '14px');
  if (p.theme === 'gradient') {
    const a = p.gradientA || '#1b2140';
    const bb = p.gradientB || '#0b0e13';
    const stops = p.gradientMid ? `${a}, ${p.gradientMid}, ${bb}` : `${a}, ${bb}`;
    st.setProperty('--page-bg', `linear-gradient(${p.gradientAngle}deg, ${stops})`);
  } else {
    st.removeProperty('--page-bg');
  }
  let style = doc.getElementById('hp-custom-css') as HTMLStyleElement | null;
  if (p.customCss) {
    if (!style) {
      style = doc.createElement('style');
      style.id = 'hp-custom-css';
      doc.head.appendChild(style);
    }
    // textContent: the text is a style sheet, never markup.
    style.textContent = p.customCss;
  } else {
    style?.remove();
  }
  const meta = doc.querySelector('meta[name="theme-color"]');
  meta?.setAttribute('content', p.theme === 'light' ? '#f3f5fa' : p.theme === 'oled' ? '#000000' : '#0b0e13');
  // A phone that saves the app to its home screen takes the icon in this person's accent.
  doc.querySelector('link[rel="apple-touch-icon"]')?.setAttribute('href', iconPath(p.accent, 180));
}

/** The PC's drawing of the app icon in an accent colour ("#7c9cff"), as a PNG of that size. */
export function iconPath(accent: string, size: 180 | 192 | 512): string {
  const hex = colour.test(accent) ? accent.slice(1).toUpperCase() : '7C9CFF';
  return `/icon/${hex}-${size}.png`;
}

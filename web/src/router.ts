import { useEffect, useState } from 'preact/hooks';
import { paths } from './api';

// Client-side routes; the PC answers every non-API path with index.html.

type Listener = () => void;
const listeners = new Set<Listener>();

export function navigate(path: string, replace = false): void {
  if (path === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  listeners.forEach((l) => l());
  window.scrollTo(0, 0);
}

window.addEventListener('popstate', () => listeners.forEach((l) => l()));

export function usePath(): string {
  const [path, setPath] = useState(location.pathname);
  useEffect(() => {
    const l = () => setPath(location.pathname);
    listeners.add(l);
    return () => { listeners.delete(l); };
  }, []);
  return path;
}

export interface Match { name: string; params: Record<string, string> }

const routes: Array<[string, RegExp, string[]]> = [
  ['home', /^\/$/, []],
  ['signin', /^\/signin$/, []],
  ['setup', /^\/setup$/, []],
  ['join', /^\/join\/([^/]+)$/, ['token']],
  ['handoff', /^\/handoff$/, []],
  ['game', /^\/games\/(\d+)$/, ['id']],
  ['play', /^\/play\/(\d+)$/, ['id']],
  ['account', /^\/account$/, []],
  ['people', /^\/people$/, []],
  ['household', /^\/household$/, []],
  ['system', /^\/system$/, []],
];

export function match(path: string): Match {
  for (const [name, re, keys] of routes) {
    const m = re.exec(path);
    if (m) {
      const params: Record<string, string> = {};
      keys.forEach((k, i) => { params[k] = decodeURIComponent(m[i + 1]); });
      return { name, params };
    }
  }
  return { name: 'notfound', params: {} };
}

/** Follows in-app links without reloading the page. */
export function onLinkClick(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const a = (e.target as Element | null)?.closest?.('a');
  if (!a || a.target || a.hasAttribute('download')) return;
  const href = a.getAttribute('href');
  if (!href || !href.startsWith('/') || href.startsWith('//') || href.startsWith(paths.prefix)) return;
  e.preventDefault();
  navigate(href);
}

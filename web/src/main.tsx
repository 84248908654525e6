import './styles.css';
import { render } from 'preact';
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, api, setSignedOutHandler, type Me, type Status } from './api';
import { startHeartbeat } from './heartbeat';
import { focusScope, installGamepadNav, installKeyboardNav } from './nav';
import { applyPrefs, defaultPrefs, withDefaults } from './prefs';
import { match, navigate, onLinkClick, usePath } from './router';
import { AppCtx, type AppState } from './state';
import { ErrorBox, Logo, Spinner, errorText } from './ui/bits';
import { TopBar } from './ui/TopBar';
import { Setup } from './screens/Setup';
import { SignIn } from './screens/SignIn';
import { Join } from './screens/Join';
import { Handoff } from './screens/Handoff';
import { Home } from './screens/Home';
import { GamePage } from './screens/GamePage';
import { Account } from './screens/Account';
import { People } from './screens/People';
import { Household } from './screens/Household';
import { System } from './screens/System';
import { PlayerPage } from './player/PlayerPage';

interface Toast { id: number; text: string; kind: 'info' | 'error' }

function App() {
  const path = usePath();
  const route = match(path);
  const [status, setStatus] = useState<Status | null>(null);
  const [me, setMeRaw] = useState<Me | null>(null);
  const [booting, setBooting] = useState(true);
  const [bootError, setBootError] = useState('');
  const [toasts, setToasts] = useState<Toast[]>([]);

  const setMe = useCallback((m: Me | null) => {
    if (m) m = { ...m, prefs: withDefaults(m.prefs) };
    setMeRaw(m);
    applyPrefs(m ? m.prefs : defaultPrefs);
  }, []);

  const refreshMe = useCallback(async () => {
    try {
      const m = await api.me();
      setMe(m);
      return m;
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) { setMe(null); return null; }
      throw e;
    }
  }, [setMe]);

  const reloadStatus = useCallback(async () => {
    setStatus(await api.status());
  }, []);

  const notify = useCallback((text: string, kind: 'info' | 'error' = 'info') => {
    const id = Date.now() + Math.random();
    setToasts((t) => [...t.slice(-2), { id, text, kind }]);
    window.setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), kind === 'error' ? 6000 : 3500);
  }, []);

  const boot = useCallback(async () => {
    setBooting(true);
    setBootError('');
    try {
      const st = await api.status();
      setStatus(st);
      if (st.needsSetup) setMe(null);
      else await refreshMe();
    } catch (e) {
      setBootError(errorText(e));
    } finally {
      setBooting(false);
    }
  }, [refreshMe, setMe]);

  useEffect(() => { void boot(); }, [boot]);
  useEffect(() => { setSignedOutHandler(() => { setMe(null); }); }, [setMe]);
  useEffect(() => (me ? startHeartbeat() : undefined), [me?.user.id]);

  // Where a person may be, given what we know about the PC and the session.
  useEffect(() => {
    if (booting || !status) return;
    const open = route.name === 'join' || route.name === 'handoff';
    if (status.needsSetup) { if (route.name !== 'setup' && !open) navigate('/setup', true); return; }
    if (!me) { if (route.name !== 'signin' && !open) navigate('/signin', true); return; }
    if (route.name === 'signin' || route.name === 'setup') navigate('/', true);
  }, [booting, status, me, route.name]);

  // A remote or a controller needs something focused to start from on every screen.
  useEffect(() => { if (!booting) return focusSoon(); }, [path, booting]);

  const state: AppState = useMemo(() => ({ status, me, refreshMe, reloadStatus, setMe, notify }), [status, me, refreshMe, reloadStatus, setMe, notify]);

  let body;
  if (booting) body = <div class="center-screen"><Spinner label="Finding your gaming PC…" /></div>;
  else if (bootError) {
    body = (
      <div class="center-screen">
        <div class="card narrow">
          <div class="brand big"><Logo /> Hearthplay</div>
          <ErrorBox text={bootError} onRetry={boot} />
          <p class="muted">Check that the PC is on and Hearthplay is running on it.</p>
        </div>
      </div>
    );
  } else {
    body = renderRoute(route, me);
  }
  const chrome = !!me && !booting && !['play', 'signin', 'setup', 'join', 'handoff'].includes(route.name);

  return (
    <AppCtx.Provider value={state}>
      <div class={`app ${chrome ? 'with-bar' : ''}`} onClick={onLinkClick as unknown as (e: Event) => void}>
        {chrome && <TopBar current={route.name} />}
        <main id="main">{body}</main>
        <div class="toasts" aria-live="polite">
          {toasts.map((t) => <div key={t.id} class={`toast ${t.kind}`}>{t.text}</div>)}
        </div>
      </div>
    </AppCtx.Provider>
  );
}

function renderRoute(route: ReturnType<typeof match>, me: Me | null) {
  switch (route.name) {
    case 'setup': return <Setup />;
    case 'signin': return <SignIn />;
    case 'join': return <Join token={route.params.token} />;
    case 'handoff': return <Handoff />;
  }
  if (!me) return <div class="center-screen"><Spinner /></div>;
  const admin = me.user.role === 'admin';
  switch (route.name) {
    case 'home': return <Home />;
    case 'game': return <GamePage id={Number(route.params.id)} />;
    case 'play': return <PlayerPage gameId={Number(route.params.id)} />;
    case 'account': return <Account />;
    case 'people': return admin ? <People /> : <NotFound />;
    case 'household': return admin ? <Household /> : <NotFound />;
    case 'system': return admin ? <System /> : <NotFound />;
    default: return <NotFound />;
  }
}

function NotFound() {
  return (
    <div class="center-screen">
      <div class="card narrow">
        <h1>Nothing here</h1>
        <p class="muted">This page doesn't exist.</p>
        <a class="btn primary" href="/" data-autofocus>Back to the library</a>
      </div>
    </div>
  );
}

// Phones and tablets get no focus ring on arrival; TVs, keyboards and controllers do.
let lastInput: 'pointer' | 'keys' | 'none' = 'none';
addEventListener('pointerdown', () => { lastInput = 'pointer'; }, true);
addEventListener('keydown', () => { lastInput = 'keys'; }, true);
addEventListener('gamepadconnected', () => { lastInput = 'keys'; });

function focusSoon(): () => void {
  if (lastInput === 'pointer' || (lastInput === 'none' && matchMedia('(pointer: coarse)').matches)) return () => {};
  let tries = 0;
  const t = window.setInterval(() => {
    const cur = document.activeElement;
    if (++tries > 30 || (cur && cur !== document.body && cur.isConnected)) { window.clearInterval(t); return; }
    const el = focusScope().querySelector<HTMLElement>('[data-autofocus]');
    if (el) { el.focus({ preventScroll: true }); window.clearInterval(t); }
  }, 100);
  return () => window.clearInterval(t);
}

function goBack() {
  const r = match(location.pathname).name;
  // The player decides itself what "back" means (close its menu; never leave a running game).
  if (r === 'play') { window.dispatchEvent(new Event('hp-back')); return; }
  if (r === 'home' || r === 'signin' || r === 'setup') return;
  if (history.length > 1) history.back(); else navigate('/');
}

installKeyboardNav(goBack);
installGamepadNav(goBack);

async function start() {
  if (import.meta.env.VITE_MOCK === '1') await import('./mock/mock');
  render(<App />, document.getElementById('app')!);
}
void start();

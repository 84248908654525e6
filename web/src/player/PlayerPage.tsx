import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type ActiveInfo, type Game } from '../api';
import { pauseNav } from '../nav';
import { navigate } from '../router';
import { useApp } from '../state';
import { Spinner } from '../ui/bits';
import { StreamReady } from '../ui/StreamReady';
import { StreamConnection, inboundVideo, rttOf, type StartOptions } from './connection';
import { MenuChord, PadSender, mapGamepad } from './gamepad';
import {
  encodeGamepad, encodeKey, encodeMouseButton, encodeMouseMove, encodePointer, encodeReleaseAll, encodeWheel,
  pointInPicture, restingPad, scaleWheel, type PadState,
} from './input';
import { connectionLabel, type LinkState } from './quality';
import {
  bitrateChoices, fpsChoices, heightToSend, loadSettings, resolutionChoices, saveSettings, type StreamSettings,
} from './settings';
import { touchPadIndex } from './touch';
import { TouchControls } from './TouchControls';

type PlayerState =
  | { kind: 'connecting' }
  | { kind: 'waiting' }
  | { kind: 'playing' }
  | { kind: 'ended'; reason: string }
  | { kind: 'busy'; active: ActiveInfo | null; text: string; canTakeOver: boolean }
  | { kind: 'notready'; message: string }
  | { kind: 'error'; message: string };

interface Overlay { size: string; fps: string; codec: string; bitrate: string; rtt: string; dropped: string; label: string }

const MenuCombo = (e: KeyboardEvent) => e.code === 'KeyM' && e.ctrlKey && e.altKey && e.shiftKey;
const finePointer = () => matchMedia('(pointer: fine)').matches;
const coarsePointer = () => matchMedia('(pointer: coarse)').matches;

export function PlayerPage({ gameId }: { gameId: number }) {
  const { me } = useApp();
  const videoRef = useRef<HTMLVideoElement>(null);
  const conn = useRef<StreamConnection | null>(null);
  const [state, setStateRaw] = useState<PlayerState>({ kind: 'connecting' });
  const stateRef = useRef(state);
  const setState = (s: PlayerState) => { stateRef.current = s; setStateRaw(s); };
  const [game, setGame] = useState<Game | null>(null);
  const [settings, setSettings] = useState<StreamSettings>(() => loadSettings(localStorage));
  const [menu, setMenuRaw] = useState(false);
  const menuRef = useRef(false);
  const [notice, setNotice] = useState('');
  const [link, setLink] = useState<LinkState>('connecting');
  const [showNow, setShowNow] = useState(false);
  const [controlsVisible, setControlsVisible] = useState(false);
  const [statsOn, setStatsOn] = useState(false);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const [lockMode, setLockMode] = useState(finePointer);
  const [touchOn, setTouchOn] = useState(() => coarsePointer() && !hasRealPad());
  const [editing, setEditing] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const startedAt = useRef<number | null>(null);
  const lastPercent = useRef<number | null>(null);
  const touchPad = useRef<PadState>({ ...restingPad });
  const encoderLabel = useRef('');
  const lockModeRef = useRef(lockMode);
  lockModeRef.current = lockMode;
  const touchOnRef = useRef(touchOn);
  touchOnRef.current = touchOn;

  const setMenu = (open: boolean) => {
    menuRef.current = open;
    setMenuRaw(open);
    if (open) {
      conn.current?.sendEvent(encodeReleaseAll());
      if (document.pointerLockElement) document.exitPointerLock();
    }
  };

  const flash = (text: string, ms: number) => {
    setNotice(text);
    window.clearTimeout(noticeTimer.current);
    noticeTimer.current = window.setTimeout(() => setNotice(''), ms);
  };
  const noticeTimer = useRef<number | undefined>(undefined);

  const connect = async (o: { launch: boolean; takeOver: boolean; s?: StreamSettings }) => {
    const s = o.s ?? settings;
    const video = videoRef.current!;
    if (!conn.current) {
      conn.current = new StreamConnection(video, {
        onState: (m) => {
          const cur = stateRef.current.kind;
          switch (m.state) {
            case 'waiting': if (cur !== 'playing') setState({ kind: 'waiting' }); break;
            case 'streaming':
              startedAt.current ??= Date.now();
              if (cur !== 'playing') { setState({ kind: 'playing' }); poke(); }
              break;
            case 'warning': flash(m.reason, 12000); break;
            case 'ended':
              conn.current?.stop();
              if (document.pointerLockElement) document.exitPointerLock();
              setState({ kind: 'ended', reason: m.reason || 'The game was closed on the PC.' });
              break;
          }
        },
        onQuality: (q) => {
          if (lastPercent.current !== null && q.percent < lastPercent.current) flash('Lowered quality to keep the game smooth', 5000);
          lastPercent.current = q.percent;
        },
        onLink: (l) => {
          setLink(l);
          if (l === 'failed') {
            conn.current?.stop();
            if (document.pointerLockElement) document.exitPointerLock();
            setState({ kind: 'error', message: 'The connection to the PC was lost.' });
          }
        },
      });
    }
    setState({ kind: 'connecting' });
    setLink('connecting');
    setShowNow(false);
    lastPercent.current = null;
    const opts: StartOptions = {
      gameId, height: heightToSend(s.height, screen.height, devicePixelRatio), fps: s.fps, bitrate: s.bitrate,
      launch: o.launch, takeOver: o.takeOver,
    };
    const r = await conn.current.start(opts);
    switch (r.kind) {
      case 'ok': case 'superseded': break;
      case 'busy': setState({ kind: 'busy', active: r.active, text: r.text, canTakeOver: r.canTakeOver }); break;
      case 'notready': conn.current.close(); setState({ kind: 'notready', message: r.message }); break;
      case 'error': conn.current.close(); setState({ kind: 'error', message: r.message }); break;
    }
    if (r.kind === 'busy') conn.current.close();
  };

  // Open: connect at once and launch the game; leaving or closing the page stops.
  useEffect(() => {
    api.game(gameId).then(setGame, () => {});
    void connect({ launch: true, takeOver: false });
    const onPageHide = () => conn.current?.stop();
    const onBack = () => { if (menuRef.current) setMenu(false); };
    addEventListener('pagehide', onPageHide);
    addEventListener('hp-back', onBack);
    return () => {
      removeEventListener('pagehide', onPageHide);
      removeEventListener('hp-back', onBack);
      conn.current?.stop();
      conn.current = null;
      if (document.pointerLockElement) document.exitPointerLock();
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
      unlockKeys();
    };
  }, [gameId]);

  // UI navigation keys belong to the game while it plays and no menu is open.
  useEffect(() => {
    pauseNav(state.kind === 'playing' && !menu && !editing);
    return () => pauseNav(false);
  }, [state.kind, menu, editing]);

  // A remote needs the card's main button focused when the state changes.
  useEffect(() => {
    if (state.kind === 'playing') return;
    const t = window.setTimeout(() => document.querySelector<HTMLElement>('.player-card [data-autofocus]')?.focus({ preventScroll: true }), 50);
    return () => window.clearTimeout(t);
  }, [state.kind, showNow]);

  // The show-now button appears after 6 s of waiting.
  useEffect(() => {
    if (state.kind !== 'waiting') { setShowNow(false); return; }
    const t = window.setTimeout(() => setShowNow(true), 6000);
    return () => window.clearTimeout(t);
  }, [state.kind]);

  // Elapsed time and the statistics overlay, once a second while playing.
  useEffect(() => {
    if (state.kind !== 'playing') return;
    let prevBytes = 0, prevAt = 0;
    if (!encoderLabel.current) {
      api.stream.status().then((s) => { encoderLabel.current = s.encoder?.label ?? ''; }, () => {});
    }
    const tick = async () => {
      if (startedAt.current) setElapsed(Math.floor((Date.now() - startedAt.current) / 1000));
      const pc = conn.current?.pc;
      if (!pc) return;
      const rep = await pc.getStats().catch(() => null);
      if (!rep) return;
      const v = inboundVideo(rep);
      const rtt = rttOf(rep);
      let codec = '';
      if (v?.codecId) rep.forEach((s: { id: string; mimeType?: string }) => { if (s.id === v.codecId && s.mimeType) codec = s.mimeType.split('/')[1] ?? ''; });
      const now = performance.now();
      const bytes = Number(v?.bytesReceived ?? 0);
      const kbps = prevAt ? ((bytes - prevBytes) * 8) / (now - prevAt) : 0;
      prevBytes = bytes; prevAt = now;
      const decoded = Number(v?.framesDecoded ?? 0), dropped = Number(v?.framesDropped ?? 0);
      const droppedPct = decoded + dropped > 0 ? (100 * dropped) / (decoded + dropped) : 0;
      setOverlay({
        size: v?.frameWidth ? `${v.frameWidth}×${v.frameHeight}` : '—',
        fps: v?.framesPerSecond ? `${Math.round(Number(v.framesPerSecond))} fps` : '—',
        codec: [codec.toUpperCase(), encoderLabel.current].filter(Boolean).join(' · ') || '—',
        bitrate: kbps > 0 ? `${(kbps / 1000).toFixed(1)} Mbit/s` : '—',
        rtt: rtt !== null ? `${Math.round(rtt)} ms` : '—',
        dropped: `${dropped}`,
        label: connectionLabel(conn.current?.link ?? 'connecting', rtt, droppedPct),
      });
    };
    void tick();
    const t = window.setInterval(tick, 1000);
    return () => window.clearInterval(t);
  }, [state.kind]);

  // Player controls show when playing starts, on pointer movement, then hide after 3 s.
  const hideTimer = useRef<number | undefined>(undefined);
  const poke = () => {
    setControlsVisible(true);
    window.clearTimeout(hideTimer.current);
    hideTimer.current = window.setTimeout(() => setControlsVisible(false), 3000);
  };

  // ---- input -------------------------------------------------------------------
  const live = () => stateRef.current.kind === 'playing' && !menuRef.current && !!conn.current;

  useEffect(() => {
    // Keys the player itself used (the menu shortcut, Escape closing the menu) never reach the game,
    // not even their release.
    const swallowed = new Set<string>();
    const onKey = (e: KeyboardEvent) => {
      const down = e.type === 'keydown';
      if (down && !e.repeat && MenuCombo(e)) { e.preventDefault(); swallowed.add(e.code); setMenu(!menuRef.current); return; }
      if (menuRef.current && down && e.key === 'Escape') { e.preventDefault(); swallowed.add(e.code); setMenu(false); return; }
      if (!down && swallowed.delete(e.code)) { e.preventDefault(); return; }
      if (!live() || editing) return;
      e.preventDefault();
      conn.current!.sendEvent(encodeKey(e.code, down));
    };
    const releaseAll = () => conn.current?.sendEvent(encodeReleaseAll());
    const onVis = () => { if (document.visibilityState === 'hidden') releaseAll(); };
    addEventListener('keydown', onKey, true);
    addEventListener('keyup', onKey, true);
    addEventListener('blur', releaseAll);
    document.addEventListener('visibilitychange', onVis);
    return () => {
      removeEventListener('keydown', onKey, true);
      removeEventListener('keyup', onKey, true);
      removeEventListener('blur', releaseAll);
      document.removeEventListener('visibilitychange', onVis);
    };
  }, [editing]);

  // Pointer lock: relative motion and buttons.
  useEffect(() => {
    const video = videoRef.current!;
    const locked = () => document.pointerLockElement === video;
    const moveEvent = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
    const onMove = (e: Event) => {
      const pe = e as PointerEvent;
      if (locked()) {
        if (live() && (pe.movementX || pe.movementY)) conn.current!.sendInput(encodeMouseMove(pe.movementX, pe.movementY));
      } else if (pe.pointerType === 'mouse') poke();
    };
    const onButton = (e: MouseEvent) => {
      if (!locked() || !live()) return;
      e.preventDefault();
      conn.current!.sendEvent(encodeMouseButton(e.button, e.type === 'mousedown'));
    };
    const onLockChange = () => { if (!locked()) conn.current?.sendEvent(encodeReleaseAll()); };
    document.addEventListener(moveEvent, onMove);
    document.addEventListener('mousedown', onButton);
    document.addEventListener('mouseup', onButton);
    document.addEventListener('pointerlockchange', onLockChange);
    return () => {
      document.removeEventListener(moveEvent, onMove);
      document.removeEventListener('mousedown', onButton);
      document.removeEventListener('mouseup', onButton);
      document.removeEventListener('pointerlockchange', onLockChange);
    };
  }, []);

  // Absolute pointer: touch (without the on-screen pad), pens, and the mouse outside lock mode.
  const absPointers = useRef(new Map<number, number>());
  const toPicture = (e: PointerEvent) => {
    const v = videoRef.current!;
    return pointInPicture(e.clientX, e.clientY, v.getBoundingClientRect(), v.videoWidth, v.videoHeight);
  };
  const absolute = (e: PointerEvent) => e.pointerType === 'pen' || (e.pointerType === 'touch' && !touchOn) || (e.pointerType === 'mouse' && !lockMode);
  const onVideoDown = (e: PointerEvent) => {
    if (e.pointerType === 'touch' && !touchOn) poke();
    if (!live()) return;
    if (e.pointerType === 'mouse' && lockMode) {
      if (!document.pointerLockElement) requestLock(videoRef.current!);
      return;
    }
    if (!absolute(e)) return;
    const p = toPicture(e);
    if (!p) return;
    e.preventDefault();
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    const button = e.pointerType === 'mouse' ? e.button : 0;
    absPointers.current.set(e.pointerId, button);
    conn.current!.sendEvent(encodePointer(p.x, p.y));
    conn.current!.sendEvent(encodeMouseButton(button, true));
  };
  const onVideoMove = (e: PointerEvent) => {
    if (!live() || !absolute(e) || document.pointerLockElement) return;
    if (e.pointerType !== 'mouse' && !absPointers.current.has(e.pointerId)) return;
    const p = toPicture(e);
    if (p) conn.current!.sendEvent(encodePointer(p.x, p.y));
  };
  const onVideoUp = (e: PointerEvent) => {
    const button = absPointers.current.get(e.pointerId);
    if (button === undefined) return;
    absPointers.current.delete(e.pointerId);
    if (conn.current) conn.current.sendEvent(encodeMouseButton(button, false));
  };
  const onWheel = (e: WheelEvent) => {
    if (!live() || !(document.pointerLockElement || !lockMode)) return;
    e.preventDefault();
    conn.current!.sendEvent(encodeWheel(scaleWheel(e.deltaX, e.deltaMode), scaleWheel(e.deltaY, e.deltaMode)));
  };
  useEffect(() => {
    const stage = videoRef.current!.parentElement!;
    stage.addEventListener('wheel', onWheel, { passive: false });
    return () => stage.removeEventListener('wheel', onWheel);
  });

  // Gamepads: polled every 4 ms; the on-screen pad rides along as the lowest free index.
  useEffect(() => {
    const sender = new PadSender();
    const chords = new Map<number, MenuChord>();
    const onConnect = () => setTouchOn(false);
    addEventListener('gamepadconnected', onConnect);
    const t = window.setInterval(() => {
      const now = performance.now();
      const used: number[] = [];
      for (const p of navigator.getGamepads?.() ?? []) {
        if (!p || !p.connected || p.mapping !== 'standard' || p.index > 3) continue;
        used.push(p.index);
        const s = mapGamepad(p);
        let chord = chords.get(p.index);
        if (!chord) chords.set(p.index, (chord = new MenuChord()));
        if (chord.update(s.buttons, now) && stateRef.current.kind === 'playing') setMenu(!menuRef.current);
        if (live() && sender.shouldSend(p.index, s, now)) conn.current!.sendInput(encodeGamepad(p.index, s));
      }
      if (touchOnRef.current && live()) {
        const i = touchPadIndex(used);
        if (sender.shouldSend(100 + i, touchPad.current, now)) conn.current!.sendInput(encodeGamepad(i, touchPad.current));
      }
    }, 4);
    return () => { window.clearInterval(t); removeEventListener('gamepadconnected', onConnect); };
  }, []);

  const changeSetting = (s: StreamSettings) => {
    setSettings(s);
    saveSettings(localStorage, s);
    setMenu(false);
    void connect({ launch: false, takeOver: false, s });
  };

  const fullscreen = async () => {
    try {
      if (document.fullscreenElement) { await document.exitFullscreen(); unlockKeys(); return; }
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
      const kb = (navigator as Navigator & { keyboard?: { lock?: () => Promise<void> } }).keyboard;
      await kb?.lock?.().catch(() => {});
      const o = screen.orientation as ScreenOrientation & { lock?: (o: string) => Promise<void> };
      await o?.lock?.('landscape').catch(() => {});
    } catch { /* the browser said no */ }
  };

  const leave = () => { conn.current?.stop(); navigate(`/games/${gameId}`); };
  const title = game?.title ?? 'Game';
  const bg = game?.art.hero ?? game?.art.wide;
  const playing = state.kind === 'playing';

  return (
    <div class={`player ${playing ? 'is-playing' : ''} ${controlsVisible || !playing ? 'controls-on' : ''}`}>
      <div class="stage" onPointerDown={onVideoDown} onPointerMove={onVideoMove} onPointerUp={onVideoUp} onPointerCancel={onVideoUp}
        onContextMenu={(e) => e.preventDefault()}>
        <video ref={videoRef} autoplay playsInline class={playing ? '' : 'dim'} />
      </div>

      {!playing && (
        <div class="player-cover" style={bg ? { backgroundImage: `url("${bg}")` } : undefined}>
          <div class="player-card" data-nav-scope>
            <h1>{title}</h1>
            <StateView state={state} showNow={showNow} isAdmin={me?.user.role === 'admin'}
              onShowNow={() => conn.current?.sendStatus({ cmd: 'show-now' })}
              onTakeOver={() => void connect({ launch: true, takeOver: true })}
              onReconnect={() => void connect({ launch: false, takeOver: false })}
              onPlayAgain={() => { startedAt.current = null; void connect({ launch: true, takeOver: false }); }}
              onLeave={leave} />
          </div>
        </div>
      )}

      <header class="player-bar">
        <button class="btn ghost small" onClick={leave} aria-label="Stop and go back">← Stop</button>
        <div class="player-title"><strong>{title}</strong>{playing && startedAt.current && <span class="muted small"> · {clock(elapsed)}</span>}</div>
        <div class="row">
          <button class="btn ghost small" onClick={() => setStatsOn(!statsOn)} aria-pressed={statsOn}>Stats</button>
          <button class="btn ghost small" onClick={fullscreen}>Full screen</button>
          <button class="btn ghost small" onClick={() => setMenu(true)}>Menu</button>
        </div>
      </header>

      {statsOn && playing && overlay && (
        <div class="stats" aria-live="off">
          <div class={`conn ${overlay.label.split(' ')[0].toLowerCase()}`}>{link === 'reconnecting' ? 'Reconnecting' : overlay.label}</div>
          <dl>
            <div><dt>Picture</dt><dd>{overlay.size}</dd></div>
            <div><dt>Frame rate</dt><dd>{overlay.fps}</dd></div>
            <div><dt>Video</dt><dd>{overlay.codec}</dd></div>
            <div><dt>Bit rate</dt><dd>{overlay.bitrate}</dd></div>
            <div><dt>Round trip</dt><dd>{overlay.rtt}</dd></div>
            <div><dt>Dropped</dt><dd>{overlay.dropped}</dd></div>
          </dl>
        </div>
      )}

      {link === 'reconnecting' && playing && <div class="notice">Reconnecting…</div>}
      {notice && <div class="notice">{notice}</div>}

      {touchOn && playing && (
        <TouchControls pad={touchPad} gameId={gameId} editing={editing} onEditDone={() => setEditing(false)} onMenu={() => setMenu(true)} />
      )}

      {menu && (
        <StreamMenu settings={settings} lockMode={lockMode} touchOn={touchOn}
          onClose={() => setMenu(false)}
          onSetting={changeSetting}
          onLockMode={(v) => setLockMode(v)}
          onTouch={(v) => setTouchOn(v)}
          onEdit={() => { setTouchOn(true); setEditing(true); setMenu(false); }}
          onFullscreen={() => { void fullscreen(); setMenu(false); }}
          onStats={() => { setStatsOn(!statsOn); setMenu(false); }}
          onStop={leave} />
      )}
    </div>
  );
}

function StateView(p: {
  state: PlayerState; showNow: boolean; isAdmin: boolean;
  onShowNow: () => void; onTakeOver: () => void; onReconnect: () => void; onPlayAgain: () => void; onLeave: () => void;
}) {
  const s = p.state;
  switch (s.kind) {
    case 'connecting': return <><Spinner label="Connecting to the PC…" /><button class="btn ghost" onClick={p.onLeave}>Cancel</button></>;
    case 'waiting':
      return (
        <>
          <Spinner label="Waiting for the game to fill the screen…" />
          <p class="muted small">The picture starts as soon as the game is full screen on the PC.</p>
          <div class="row center">
            {p.showNow && <button class="btn primary" data-autofocus onClick={p.onShowNow}>Show the screen now</button>}
            <button class="btn ghost" onClick={p.onLeave}>Stop</button>
          </div>
        </>
      );
    case 'busy':
      return (
        <>
          <p class="lead">{s.active ? `${s.active.user} is playing ${s.active.game} on ${s.active.device}.` : s.text}</p>
          {!s.canTakeOver && <p class="muted">Only one game can stream at a time. Try again when they're done.</p>}
          <div class="row center">
            {s.canTakeOver && <button class="btn primary" data-autofocus onClick={p.onTakeOver}>Take over</button>}
            <button class="btn ghost" onClick={p.onLeave}>Back</button>
          </div>
        </>
      );
    case 'notready':
      return (
        <>
          <StreamReady admin={p.isAdmin} onReady={p.onPlayAgain} />
          <div class="row center"><button class="btn" data-autofocus={p.isAdmin ? undefined : ''} onClick={p.onPlayAgain}>Try again</button><button class="btn ghost" onClick={p.onLeave}>Back</button></div>
        </>
      );
    case 'error':
      return (<><p class="lead error-text">{s.message}</p><div class="row center"><button class="btn primary" data-autofocus onClick={p.onReconnect}>Reconnect</button><button class="btn ghost" onClick={p.onLeave}>Back</button></div></>);
    case 'ended':
      return (<><p class="lead">{s.reason}</p><div class="row center"><button class="btn primary" data-autofocus onClick={p.onPlayAgain}>Play again</button><button class="btn ghost" onClick={p.onLeave}>Back</button></div></>);
    default: return null;
  }
}

function StreamMenu(p: {
  settings: StreamSettings; lockMode: boolean; touchOn: boolean;
  onClose: () => void; onSetting: (s: StreamSettings) => void; onLockMode: (v: boolean) => void; onTouch: (v: boolean) => void;
  onEdit: () => void; onFullscreen: () => void; onStats: () => void; onStop: () => void;
}) {
  const sel = (label: string, value: number, opts: ReadonlyArray<readonly [string, number]>, key: keyof StreamSettings) => (
    <label class="field">
      <span class="field-label">{label}</span>
      <select value={String(value)} onChange={(e) => p.onSetting({ ...p.settings, [key]: Number(e.currentTarget.value) })}>
        {opts.map(([l, v]) => <option value={String(v)}>{l}</option>)}
      </select>
    </label>
  );
  return (
    <div class="dialog-backdrop" onClick={(e) => { if (e.target === e.currentTarget) p.onClose(); }}>
      <div class="dialog stream-menu" role="dialog" aria-modal="true" aria-label="Stream menu" data-nav-scope>
        <header class="dialog-head"><h2>Stream menu</h2><button class="icon-btn" onClick={p.onClose} aria-label="Close">✕</button></header>
        <div class="menu-actions">
          <button class="btn primary" data-autofocus onClick={p.onClose}>Back to the game</button>
          <button class="btn" onClick={p.onFullscreen}>Full screen</button>
          <button class="btn" onClick={p.onStats}>Statistics</button>
        </div>
        <div class="grid3">
          {sel('Resolution', p.settings.height, resolutionChoices, 'height')}
          {sel('Frame rate', p.settings.fps, fpsChoices.map((f) => [`${f} fps`, f] as const), 'fps')}
          {sel('Bit rate', p.settings.bitrate, bitrateChoices, 'bitrate')}
        </div>
        <label class="check"><input type="checkbox" checked={p.lockMode} onChange={(e) => p.onLockMode(e.currentTarget.checked)} /> Capture the mouse (click the picture to lock it)</label>
        <label class="check"><input type="checkbox" checked={p.touchOn} onChange={(e) => p.onTouch(e.currentTarget.checked)} /> On-screen controller</label>
        <div class="row between">
          <button class="btn ghost" onClick={p.onEdit}>Arrange on-screen controls</button>
          <button class="btn danger" onClick={p.onStop}>Stop playing</button>
        </div>
        <p class="muted small">Ctrl+Alt+Shift+M, or hold View and Menu on a controller, opens this menu.</p>
      </div>
    </div>
  );
}

function clock(s: number) {
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  const mm = String(m).padStart(h ? 2 : 1, '0'), ss = String(sec).padStart(2, '0');
  return h ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

function hasRealPad() {
  return (navigator.getGamepads?.() ?? []).some((p) => p && p.connected);
}

function requestLock(el: HTMLElement) {
  const anyEl = el as HTMLElement & { requestPointerLock: (o?: { unadjustedMovement?: boolean }) => Promise<void> | void };
  try {
    const r = anyEl.requestPointerLock({ unadjustedMovement: true });
    if (r && typeof (r as Promise<void>).catch === 'function') (r as Promise<void>).catch(() => { try { el.requestPointerLock(); } catch { /* refused */ } });
  } catch {
    try { el.requestPointerLock(); } catch { /* refused */ }
  }
}

function unlockKeys() {
  (navigator as Navigator & { keyboard?: { unlock?: () => void } }).keyboard?.unlock?.();
}

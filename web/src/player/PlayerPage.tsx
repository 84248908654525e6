import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type Game } from '../api';
import { pauseNav } from '../nav';
import { navigate } from '../router';
import { useApp } from '../state';
import { coarsePointer, finePointer, hasRealPad, toggleFullscreen, unlockKeys } from './browser';
import { restingPad, type PadState } from './input';
import { StateView, StatsOverlay, StreamMenu, clock } from './PlayerViews';
import { loadSettings, saveSettings, type StreamSettings } from './settings';
import { TouchControls } from './TouchControls';
import {
  useControlsVisible, useGamepadInput, useKeyboardInput, usePointerInput, useStreamMenu,
} from './usePlayerInput';
import { useStatsOverlay } from './useStatsOverlay';
import { useStreamConnection } from './useStreamConnection';

export function PlayerPage({ gameId }: { gameId: number }) {
  const { me } = useApp();
  const videoRef = useRef<HTMLVideoElement>(null);
  const [game, setGame] = useState<Game | null>(null);
  const [settings, setSettings] = useState<StreamSettings>(() => loadSettings(localStorage));
  const [statsOn, setStatsOn] = useState(false);
  const [lockMode, setLockMode] = useState(finePointer);
  const [touchOn, setTouchOn] = useState(() => coarsePointer() && !hasRealPad());
  const [editing, setEditing] = useState(false);
  const touchPad = useRef<PadState>({ ...restingPad });
  const touchOnRef = useRef(touchOn);
  touchOnRef.current = touchOn;

  useEffect(() => { api.game(gameId).then(setGame, () => {}); }, [gameId]);
  const controls = useControlsVisible();
  const stream = useStreamConnection({ gameId, videoRef, settings, onPlaying: controls.poke });
  const { conn, state, stateRef, link, startedAt, connect } = stream;
  const { menu, menuRef, setMenu } = useStreamMenu(conn);
  const playing = state.kind === 'playing';

  // "Back" closes the menu; it never leaves a running game. Leaving gives the screen back.
  useEffect(() => {
    const onBack = () => { if (menuRef.current) setMenu(false); };
    addEventListener('hp-back', onBack);
    return () => {
      removeEventListener('hp-back', onBack);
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
  }, [state.kind, stream.showNow]);

  const { elapsed, overlay } = useStatsOverlay(playing, conn, startedAt);

  const live = () => stateRef.current.kind === 'playing' && !menuRef.current && !!conn.current;
  useKeyboardInput({ conn, live, menuRef, setMenu, editing });
  const stage = usePointerInput({ conn, live, videoRef, lockMode, touchOn, poke: controls.poke });
  useGamepadInput({
    conn, live, playing: () => stateRef.current.kind === 'playing', menuRef, setMenu,
    touchOn: touchOnRef, touchPad, onPadConnected: () => setTouchOn(false),
  });

  const changeSetting = (s: StreamSettings) => {
    setSettings(s);
    saveSettings(localStorage, s);
    setMenu(false);
    void connect({ launch: false, takeOver: false, s });
  };

  const leave = () => { conn.current?.stop(); navigate(`/games/${gameId}`); };
  const title = game?.title ?? 'Game';
  const bg = game?.art.hero ?? game?.art.wide;

  return (
    <div class={`player ${playing ? 'is-playing' : ''} ${controls.visible || !playing ? 'controls-on' : ''}`}>
      <div class="stage" onPointerDown={stage.onPointerDown} onPointerMove={stage.onPointerMove} onPointerUp={stage.onPointerUp}
        onPointerCancel={stage.onPointerCancel} onContextMenu={(e) => e.preventDefault()}>
        <video ref={videoRef} autoplay playsInline class={playing ? '' : 'dim'} />
      </div>

      {!playing && (
        <div class="player-cover" style={bg ? { backgroundImage: `url("${bg}")` } : undefined}>
          <div class="player-card" data-nav-scope>
            <h1>{title}</h1>
            <StateView state={state} showNow={stream.showNow} isAdmin={me?.user.role === 'admin'}
              onShowNow={() => conn.current?.sendStatus({ cmd: 'show-now' })}
              onTakeOver={() => void connect({ launch: true, takeOver: true, s: settings })}
              onReconnect={() => void connect({ launch: false, takeOver: false, s: settings })}
              onPlayAgain={() => { startedAt.current = null; void connect({ launch: true, takeOver: false, s: settings }); }}
              onLeave={leave} />
          </div>
        </div>
      )}

      <header class="player-bar">
        <button class="btn ghost small" onClick={leave} aria-label="Stop and go back">← Stop</button>
        <div class="player-title"><strong>{title}</strong>{playing && startedAt.current && <span class="muted small"> · {clock(elapsed)}</span>}</div>
        <div class="row">
          <button class="btn ghost small wide-only" onClick={() => setStatsOn(!statsOn)} aria-pressed={statsOn}>Stats</button>
          <button class="btn ghost small" onClick={toggleFullscreen} aria-label="Full screen">
            <span class="wide-only">Full screen</span><span class="narrow-only" aria-hidden="true">⛶</span>
          </button>
          <button class="btn ghost small" onClick={() => setMenu(true)}>Menu</button>
        </div>
      </header>

      {statsOn && playing && overlay && <StatsOverlay overlay={overlay} link={link} />}

      {link === 'reconnecting' && playing && <div class="notice">Reconnecting…</div>}
      {stream.notice && <div class="notice">{stream.notice}</div>}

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
          onFullscreen={() => { void toggleFullscreen(); setMenu(false); }}
          onStats={() => { setStatsOn(!statsOn); setMenu(false); }}
          onStop={leave} />
      )}
    </div>
  );
}

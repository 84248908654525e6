import { Spinner } from '../ui/bits';
import { StreamReady } from '../ui/StreamReady';
import { bitrateChoices, fpsChoices, resolutionChoices, type StreamSettings } from './settings';
import type { LinkState } from './quality';
import type { Overlay } from './useStatsOverlay';
import type { PlayerState } from './useStreamConnection';

// What the player shows around the picture: the card while there is no picture, the
// statistics, and the stream menu.

export function StateView(p: {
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

export function StreamMenu(p: {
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

export function clock(s: number) {
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  const mm = String(m).padStart(h ? 2 : 1, '0'), ss = String(sec).padStart(2, '0');
  return h ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

export function StatsOverlay({ overlay, link }: { overlay: Overlay; link: LinkState }) {
  return (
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
  );
}

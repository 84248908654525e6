import { useEffect, useState } from 'preact/hooks';
import { api, type Progress, type StreamStatus } from '../api';
import { ErrorBox, errorText } from './bits';

function pct(p: Progress) {
  return p.total > 0 ? Math.min(100, Math.round((100 * p.done) / p.total)) : 0;
}

function mb(n: number) { return `${Math.round(n / 1e6)} MB`; }

// A package service reports only a percentage (a total of 100); a download counts bytes.
function amount(p: Progress) {
  if (p.total <= 0) return '';
  return p.total <= 100 ? `${pct(p)}%` : `${mb(p.done)} of ${mb(p.total)}`;
}

/**
 * What stops streaming on this PC and, for admins, the one-click fixes: fetching FFmpeg
 * and installing the controller driver, with their progress.
 */
export function StreamReady({ admin, initial, onReady, compact }: {
  admin: boolean; initial?: StreamStatus | null; onReady?: () => void; compact?: boolean;
}) {
  const [st, setSt] = useState<StreamStatus | null>(initial ?? null);
  const [error, setError] = useState('');
  const busy = !!st && (st.ffmpegDownload.active || st.driverDownload.active || st.reason === 'checking');

  useEffect(() => {
    if (st && !busy) return;
    const t = window.setTimeout(() => {
      api.stream.status().then((s) => {
        setSt(s);
        if (s.ready && st && !st.ready) onReady?.();
      }, (e) => setError(errorText(e)));
    }, st ? 1000 : 0);
    return () => window.clearTimeout(t);
  }, [st, busy]);

  const act = async (start: () => Promise<StreamStatus | undefined>) => {
    setError('');
    try {
      setSt((await start()) ?? (await api.stream.status()));
    } catch (e) { setError(errorText(e)); }
  };
  if (!st) return null;
  const ff = st.ffmpegDownload;
  const drv = st.driverDownload;
  const needsDriver = admin && st.ready && !st.controllerDriver;
  if (st.ready && !needsDriver && !ff.active && !drv.active) return null;

  return (
    <div class={`ready-box ${compact ? 'compact' : ''}`}>
      {!st.ready && <p>{st.message}</p>}
      {ff.active && (
        <div class="progress"><div class="meter"><span style={{ width: `${pct(ff)}%` }} /></div>
          <span class="muted small">Getting FFmpeg… {amount(ff)}</span></div>
      )}
      {!ff.active && ff.error && <ErrorBox text={ff.error} />}
      {st.reason === 'ffmpeg' && st.ffmpegCommand && <pre class="command">{st.ffmpegCommand}</pre>}
      {admin && st.reason === 'ffmpeg' && !st.ffmpegCommand && !ff.active && (
        <button class="btn primary" data-autofocus onClick={() => act(api.admin.fetchFFmpeg)}>Download FFmpeg</button>
      )}
      {needsDriver && st.driverHelp && <p class="muted small">{st.driverHelp}</p>}
      {needsDriver && !st.driverHelp && !drv.active && (
        <div class="row between">
          <span class="muted small">Controllers need the ViGEmBus driver on the PC. Windows asks for permission once.</span>
          <button class="btn small" onClick={() => act(api.admin.installDriver)}>Install controller driver</button>
        </div>
      )}
      {drv.active && (
        <div class="progress"><div class="meter"><span style={{ width: `${pct(drv)}%` }} /></div>
          <span class="muted small">Installing the controller driver…</span></div>
      )}
      {!drv.active && drv.error && <ErrorBox text={drv.error} />}
      {error && <ErrorBox text={error} />}
    </div>
  );
}

import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../api';
import { inboundVideo, rttOf, type StreamConnection } from './connection';
import { connectionLabel } from './quality';

export interface Overlay { size: string; fps: string; codec: string; bitrate: string; rtt: string; dropped: string; label: string }

/**
 * The elapsed time and the statistics of the picture, read once a second while playing;
 * the overlay is null until the first reading.
 */
export function useStatsOverlay(playing: boolean, conn: RefObject<StreamConnection | null>, startedAt: RefObject<number | null>) {
  const [elapsed, setElapsed] = useState(0);
  const [overlay, setOverlay] = useState<Overlay | null>(null);
  const encoderLabel = useRef('');

  useEffect(() => {
    if (!playing) return;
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
  }, [playing]);

  return { elapsed, overlay };
}

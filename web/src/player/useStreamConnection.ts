import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ActiveInfo } from '../api';
import { exitPointerLock } from './browser';
import { StreamConnection, type StartOptions } from './connection';
import type { LinkState } from './quality';
import { heightToSend, type StreamSettings } from './settings';

export type PlayerState =
  | { kind: 'connecting' }
  | { kind: 'waiting' }
  | { kind: 'playing' }
  | { kind: 'ended'; reason: string }
  | { kind: 'busy'; active: ActiveInfo | null; text: string; canTakeOver: boolean }
  | { kind: 'notready'; message: string }
  | { kind: 'error'; message: string };

export interface ConnectOptions { launch: boolean; takeOver: boolean; s: StreamSettings }

export interface Stream {
  /** The open connection, or null; input handlers read it at the moment they send. */
  conn: RefObject<StreamConnection | null>;
  state: PlayerState;
  /** The state as of now, for handlers installed once. */
  stateRef: RefObject<PlayerState>;
  link: LinkState;
  /** A passing message from the PC or the quality control. */
  notice: string;
  /** The show-now button appears after 6 s of waiting. */
  showNow: boolean;
  /** When the picture first came, for the elapsed time; null until then or after "Play again". */
  startedAt: RefObject<number | null>;
  connect: (o: ConnectOptions) => Promise<void>;
}

/**
 * The stream of one game: connects on arrival with `settings` and launches the game, and
 * stops it when the page goes away or is left (the connection tells the PC once, however
 * many of those happen). `onPlaying` runs when the picture starts.
 */
export function useStreamConnection({ gameId, videoRef, settings, onPlaying }: {
  gameId: number; videoRef: RefObject<HTMLVideoElement | null>; settings: StreamSettings; onPlaying: () => void;
}): Stream {
  const conn = useRef<StreamConnection | null>(null);
  const [state, setStateRaw] = useState<PlayerState>({ kind: 'connecting' });
  const stateRef = useRef(state);
  const setState = (s: PlayerState) => { stateRef.current = s; setStateRaw(s); };
  const [notice, setNotice] = useState('');
  const [link, setLink] = useState<LinkState>('connecting');
  const [showNow, setShowNow] = useState(false);
  const startedAt = useRef<number | null>(null);
  const lastPercent = useRef<number | null>(null);
  const noticeTimer = useRef<number | undefined>(undefined);
  const playing = useRef(onPlaying);
  playing.current = onPlaying;

  const flash = (text: string, ms: number) => {
    setNotice(text);
    window.clearTimeout(noticeTimer.current);
    noticeTimer.current = window.setTimeout(() => setNotice(''), ms);
  };

  const connect = async (o: ConnectOptions) => {
    const video = videoRef.current!;
    if (!conn.current) {
      conn.current = new StreamConnection(video, {
        onState: (m) => {
          const cur = stateRef.current.kind;
          switch (m.state) {
            case 'waiting': if (cur !== 'playing') setState({ kind: 'waiting' }); break;
            case 'streaming':
              startedAt.current ??= Date.now();
              if (cur !== 'playing') { setState({ kind: 'playing' }); playing.current(); }
              break;
            case 'warning': flash(m.reason, 12000); break;
            case 'ended':
              conn.current?.stop();
              exitPointerLock();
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
            exitPointerLock();
            setState({ kind: 'error', message: 'The connection to the PC was lost.' });
          }
        },
      });
    }
    setState({ kind: 'connecting' });
    setLink('connecting');
    setShowNow(false);
    lastPercent.current = null;
    const s = o.s;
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

  useEffect(() => {
    void connect({ launch: true, takeOver: false, s: settings });
    const onPageHide = () => conn.current?.stop();
    addEventListener('pagehide', onPageHide);
    return () => {
      removeEventListener('pagehide', onPageHide);
      conn.current?.stop();
      conn.current = null;
      exitPointerLock();
    };
  }, [gameId]);

  useEffect(() => {
    if (state.kind !== 'waiting') { setShowNow(false); return; }
    const t = window.setTimeout(() => setShowNow(true), 6000);
    return () => window.clearTimeout(t);
  }, [state.kind]);

  return { conn, state, stateRef, link, notice, showNow, startedAt, connect };
}

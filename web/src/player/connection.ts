import { ApiError, api, type ActiveInfo, type StreamAnswer, type StreamRefusal } from '../api';
import { type LinkState, QualityController, linkStateOf, type Sample } from './quality';

export interface StartOptions {
  gameId: number;
  height: number;
  fps: number;
  bitrate: number;
  launch: boolean;
  takeOver: boolean;
}

export type StartOutcome =
  | { kind: 'ok' }
  | { kind: 'busy'; active: ActiveInfo | null; text: string; canTakeOver: boolean }
  | { kind: 'notready'; message: string }
  | { kind: 'error'; message: string }
  | { kind: 'superseded' };

export interface StateMsg { state: string; reason: string }
export interface QualityMsg { level: number; percent: number }

export interface Callbacks {
  onState: (m: StateMsg) => void;
  onQuality: (q: QualityMsg) => void;
  onLink: (l: LinkState) => void;
}

const GatherWaitMs = 2500;
const AdaptEveryMs = 2000;

type BufferReceiver = RTCRtpReceiver & { jitterBufferTarget?: number | null; playoutDelayHint?: number | null };

/** One WebRTC connection to the PC, from the offer to closing. */
export class StreamConnection {
  pc: RTCPeerConnection | null = null;
  private input: RTCDataChannel | null = null;
  private events: RTCDataChannel | null = null;
  private status: RTCDataChannel | null = null;
  private videoReceiver: BufferReceiver | null = null;
  private adaptTimer: number | undefined;
  private quality: QualityController | null = null;
  private generation = 0;
  /** The PC was told to stop since the last start: leaving the page says it only once. */
  private stopSent = false;
  link: LinkState = 'connecting';
  fps = 60;

  constructor(private video: HTMLVideoElement, private cb: Callbacks) {}

  async start(o: StartOptions): Promise<StartOutcome> {
    this.close();
    this.stopSent = false;
    const gen = ++this.generation;
    this.fps = o.fps;
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle', iceServers: [] });
    this.pc = pc;
    const media = new MediaStream();
    this.video.srcObject = media;
    pc.ontrack = (e) => {
      media.addTrack(e.track);
      if (e.track.kind === 'video') {
        this.videoReceiver = e.receiver as BufferReceiver;
        this.setBufferTarget(0);
      }
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    this.input = pc.createDataChannel('input', { ordered: false, maxRetransmits: 0 });
    this.events = pc.createDataChannel('events', { ordered: true });
    this.status = pc.createDataChannel('status', { ordered: true });
    this.input.binaryType = this.events.binaryType = 'arraybuffer';
    this.status.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      let m: unknown;
      try { m = JSON.parse(e.data); } catch { return; }
      if (!m || typeof m !== 'object') return;
      const q = (m as { quality?: unknown }).quality;
      if (q && typeof q === 'object') this.cb.onQuality(q as QualityMsg);
      else this.cb.onState(m as StateMsg);
    };
    pc.onconnectionstatechange = () => {
      if (this.pc !== pc) return;
      this.link = linkStateOf(pc.connectionState);
      this.cb.onLink(this.link);
    };
    this.quality = new QualityController(o.bitrate, o.fps);
    if (o.bitrate === 0) this.startAdaptation(pc);

    try {
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      await gathered(pc, GatherWaitMs);
    } catch (e) {
      return { kind: 'error', message: `This browser couldn't prepare the stream (${(e as Error).message}).` };
    }
    if (gen !== this.generation) return { kind: 'superseded' };

    let answer: StreamAnswer;
    try {
      answer = await api.stream.start({
        gameId: o.gameId, height: o.height, fps: o.fps, bitrate: o.bitrate,
        launch: o.launch, takeOver: o.takeOver, sdp: pc.localDescription?.sdp ?? '',
      });
    } catch (e) {
      if (gen !== this.generation) return { kind: 'superseded' };
      if (!(e instanceof ApiError)) return { kind: 'error', message: 'Something went wrong.' };
      const body = e.body as StreamRefusal | null;
      if (e.status === 409 && body?.active) {
        return { kind: 'busy', active: body.active, text: e.message, canTakeOver: !!body.canTakeOver };
      }
      if (e.status === 503) {
        try {
          const st = await api.stream.status();
          return { kind: 'notready', message: st.message || e.message };
        } catch {
          return { kind: 'notready', message: e.message };
        }
      }
      return { kind: 'error', message: e.message };
    }
    if (gen !== this.generation || this.pc !== pc) return { kind: 'superseded' };
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    } catch (e) {
      return { kind: 'error', message: `The PC's answer didn't fit (${(e as Error).message}).` };
    }
    return { kind: 'ok' };
  }

  sendInput(msg: Uint8Array) { send(this.input, msg); }
  sendEvent(msg: Uint8Array | null) { if (msg) send(this.events, msg); }
  sendStatus(obj: unknown) {
    if (this.status?.readyState === 'open') this.status.send(JSON.stringify(obj));
  }

  /** Closes everything this connection holds; the PC is not told. */
  close() {
    this.generation++;
    window.clearInterval(this.adaptTimer);
    this.adaptTimer = undefined;
    this.quality = null;
    for (const ch of [this.input, this.events, this.status]) {
      if (ch) { ch.onmessage = null; try { ch.close(); } catch { /* already closed */ } }
    }
    this.input = this.events = this.status = null;
    if (this.pc) {
      this.pc.ontrack = null;
      this.pc.onconnectionstatechange = null;
      try { this.pc.close(); } catch { /* already closed */ }
    }
    this.pc = null;
    this.videoReceiver = null;
    this.link = 'closed';
  }

  /** Closes and tells the PC to stop, in a way that survives the page going away. */
  stop() {
    this.close();
    if (this.stopSent) return;
    this.stopSent = true;
    api.stream.stop();
  }

  private canSetBuffer(): boolean {
    const r = this.videoReceiver;
    return !!r && ('jitterBufferTarget' in r || 'playoutDelayHint' in r);
  }

  private setBufferTarget(ms: number) {
    const r = this.videoReceiver;
    if (!r) return;
    try {
      if ('jitterBufferTarget' in r) r.jitterBufferTarget = ms;
      else if ('playoutDelayHint' in (r as object)) (r as { playoutDelayHint?: number }).playoutDelayHint = ms / 1000;
    } catch { /* not supported after all */ }
  }

  private startAdaptation(pc: RTCPeerConnection) {
    this.adaptTimer = window.setInterval(async () => {
      if (this.pc !== pc || this.link !== 'connected') return;
      const cur = await sampleOf(pc);
      if (!cur || this.pc !== pc || !this.quality) return;
      const action = this.quality.sample(cur, () => this.canSetBuffer());
      if (!action) return;
      if (action.kind === 'buffer') this.setBufferTarget(action.targetMs);
      else this.sendStatus({ cmd: 'quality', level: action.level });
    }, AdaptEveryMs);
  }
}

function send(ch: RTCDataChannel | null, msg: Uint8Array) {
  if (ch?.readyState !== 'open') return;
  try { ch.send(msg as Uint8Array<ArrayBuffer>); } catch { /* channel closing */ }
}

function gathered(pc: RTCPeerConnection, maxMs: number): Promise<void> {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const t = window.setTimeout(done, maxMs);
    function done() {
      window.clearTimeout(t);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    }
    function check() { if (pc.iceGatheringState === 'complete') done(); }
    pc.addEventListener('icegatheringstatechange', check);
  });
}

type Stat = Record<string, unknown> & { type: string; id: string };
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The round trip of the nominated, succeeded pair in ms, or null. */
export function rttOf(report: RTCStatsReport): number | null {
  let rtt: number | null = null;
  report.forEach((s: Stat) => {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && typeof s.currentRoundTripTime === 'number') {
      rtt = s.currentRoundTripTime * 1000;
    }
  });
  return rtt;
}

export function inboundVideo(report: RTCStatsReport): Stat | null {
  let v: Stat | null = null;
  report.forEach((s: Stat) => { if (s.type === 'inbound-rtp' && s.kind === 'video') v = s; });
  return v;
}

async function sampleOf(pc: RTCPeerConnection): Promise<Sample | null> {
  let report: RTCStatsReport;
  try { report = await pc.getStats(); } catch { return null; }
  const v = inboundVideo(report);
  if (!v) return null;
  return {
    at: performance.now(),
    packetsReceived: num(v.packetsReceived),
    packetsLost: num(v.packetsLost),
    jitterBufferDelay: num(v.jitterBufferDelay),
    jitterBufferEmittedCount: num(v.jitterBufferEmittedCount),
    framesDecoded: num(v.framesDecoded),
    framesDropped: num(v.framesDropped),
    freezeCount: num(v.freezeCount),
    nackCount: num(v.nackCount),
    totalInterFrameDelay: num(v.totalInterFrameDelay),
    totalSquaredInterFrameDelay: num(v.totalSquaredInterFrameDelay),
    rttMs: rttOf(report),
  };
}

// Automatic quality: classify each 2-second reading of the receiver's statistics and
// decide whether to deepen the jitter buffer or ask the PC for a lower or higher level.

export interface Reading {
  lossPct: number;
  jitterBufferMs: number;
  droppedPct: number;
  freezes: number;
  fps: number;
  frameJitterMs: number;
  nackPct: number;
  rttMs: number | null; // null when unknown
}

export type Grade = 'bad' | 'ok' | 'good';

export function classify(r: Reading, requestedFps: number): Grade {
  if (r.lossPct >= 2 || r.jitterBufferMs >= 120 || r.droppedPct >= 5 ||
      (r.rttMs !== null && r.rttMs >= 150) || r.freezes > 0 ||
      r.fps < 0.85 * requestedFps || r.frameJitterMs >= 30 || r.nackPct >= 5) {
    return 'bad';
  }
  if (r.lossPct < 0.5 && r.jitterBufferMs < 60 && r.droppedPct < 1 &&
      (r.rttMs === null || r.rttMs < 80) && r.fps >= 0.95 * requestedFps &&
      r.frameJitterMs < 20 && r.nackPct < 1) {
    return 'good';
  }
  return 'ok';
}

export const BufferTargetsMs = [0, 30, 60, 100] as const;
export const ActionSpacingMs = 6000;
export const SmoothForLowerMs = 60000;
export const GoodForUpMs = 20000;

export type Action =
  | { kind: 'buffer'; targetMs: number }
  | { kind: 'quality'; level: 'up' | 'down' };

/** The adaptation state; times are milliseconds on one monotonic clock. */
export class Adapter {
  bad = 0;
  goodSince: number | null = null;
  smoothSince: number | null = null;
  lastSent = Number.NEGATIVE_INFINITY;
  buffer = 0;

  /** canSetBuffer: the browser lets the receiver's jitter-buffer target be set. */
  constructor(private canSetBuffer: boolean) {}

  /** Takes one reading's grade and returns the action to take now, if any. */
  step(grade: Grade, now: number): Action | null {
    if (grade === 'bad') {
      this.bad++;
      this.goodSince = this.smoothSince = null;
    } else if (grade === 'good') {
      this.bad = 0;
      this.goodSince ??= now;
      this.smoothSince ??= now;
    } else {
      this.bad = 0;
      this.goodSince = this.smoothSince = null;
    }
    if (now - this.lastSent < ActionSpacingMs) return null;

    let action: Action | null = null;
    if (this.bad >= 2) {
      if (this.canSetBuffer && this.buffer < BufferTargetsMs.length - 1) {
        this.buffer++;
        action = { kind: 'buffer', targetMs: BufferTargetsMs[this.buffer] };
      } else {
        action = { kind: 'quality', level: 'down' };
      }
    } else if (this.buffer > 0 && this.smoothSince !== null && now - this.smoothSince >= SmoothForLowerMs) {
      this.buffer--;
      action = { kind: 'buffer', targetMs: BufferTargetsMs[this.buffer] };
    } else if (this.goodSince !== null && now - this.goodSince >= GoodForUpMs) {
      action = { kind: 'quality', level: 'up' };
      this.goodSince = now;
    }
    if (action) {
      this.bad = 0;
      this.lastSent = now;
    }
    return action;
  }
}

/** Cumulative counters of one statistics sample (the inbound video stream and the nominated pair). */
export interface Sample {
  at: number; // ms
  packetsReceived: number;
  packetsLost: number;
  jitterBufferDelay: number; // seconds, cumulative
  jitterBufferEmittedCount: number;
  framesDecoded: number;
  framesDropped: number;
  freezeCount: number;
  nackCount: number;
  totalInterFrameDelay: number; // seconds
  totalSquaredInterFrameDelay: number; // seconds²
  rttMs: number | null;
}

/** The reading over the interval between two samples, or null when there is nothing to read. */
export function readingBetween(prev: Sample, cur: Sample): Reading | null {
  const decoded = cur.framesDecoded - prev.framesDecoded;
  const seconds = (cur.at - prev.at) / 1000;
  if (decoded <= 0 || seconds <= 0) return null;
  const received = cur.packetsReceived - prev.packetsReceived;
  const lost = Math.max(0, cur.packetsLost - prev.packetsLost);
  const dropped = Math.max(0, cur.framesDropped - prev.framesDropped);
  const emitted = cur.jitterBufferEmittedCount - prev.jitterBufferEmittedCount;
  const jbDelta = cur.jitterBufferDelay - prev.jitterBufferDelay;
  // Variance of the inter-frame delay over the interval from the running sums.
  const n = decoded;
  const sum = cur.totalInterFrameDelay - prev.totalInterFrameDelay;
  const sq = cur.totalSquaredInterFrameDelay - prev.totalSquaredInterFrameDelay;
  const variance = Math.max(0, sq / n - (sum / n) ** 2);
  return {
    lossPct: received + lost > 0 ? (100 * lost) / (received + lost) : 0,
    jitterBufferMs: emitted > 0 ? (1000 * jbDelta) / emitted : 0,
    droppedPct: (100 * dropped) / (decoded + dropped),
    freezes: Math.max(0, cur.freezeCount - prev.freezeCount),
    fps: decoded / seconds,
    frameJitterMs: 1000 * Math.sqrt(variance),
    nackPct: received > 0 ? (100 * Math.max(0, cur.nackCount - prev.nackCount)) / received : 0,
    rttMs: cur.rttMs,
  };
}

export type LinkState = 'connecting' | 'connected' | 'reconnecting' | 'failed' | 'closed';

export function linkStateOf(pcState: string): LinkState {
  switch (pcState) {
    case 'connected': return 'connected';
    case 'disconnected': return 'reconnecting';
    case 'failed': return 'failed';
    case 'closed': return 'closed';
    default: return 'connecting';
  }
}

/** The connection label of the statistics overlay. */
export function connectionLabel(link: LinkState, rttMs: number | null, droppedPct: number): string {
  if (link === 'reconnecting') return 'Reconnecting';
  if (rttMs === null || !Number.isFinite(rttMs)) return 'Connected';
  const ms = `${Math.round(rttMs)} ms`;
  if (rttMs <= 20 && droppedPct < 1) return `Excellent connection · ${ms}`;
  if (rttMs <= 50 && droppedPct < 5) return `Good connection · ${ms}`;
  return `Weak connection · ${ms}`;
}

/**
 * The whole automatic-quality loop over raw statistics samples: only with an automatic
 * bit rate; the first sample, and any interval without decoded frames, only primes the next.
 */
export class QualityController {
  private prev: Sample | null = null;
  private adapter: Adapter | null = null;

  constructor(private bitrateKbps: number, private requestedFps: number) {}

  /** canSetBuffer is asked when the first reading arrives, once the video receiver exists. */
  sample(cur: Sample, canSetBuffer: () => boolean): Action | null {
    if (this.bitrateKbps !== 0) return null;
    const prev = this.prev;
    this.prev = cur;
    if (!prev) return null;
    const reading = readingBetween(prev, cur);
    if (!reading) return null;
    this.adapter ??= new Adapter(canSetBuffer());
    return this.adapter.step(classify(reading, this.requestedFps), cur.at);
  }
}

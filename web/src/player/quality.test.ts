import { describe, expect, it } from 'vitest';
import {
  Adapter, type Grade, QualityController, type Reading, type Sample, classify, connectionLabel, linkStateOf, readingBetween,
} from './quality';

const good: Reading = { lossPct: 0, jitterBufferMs: 20, droppedPct: 0, freezes: 0, fps: 60, frameJitterMs: 5, nackPct: 0, rttMs: 10 };

describe('classifier', () => {
  it.each<[string, Partial<Reading>, Grade]>([
    ['all fine', {}, 'good'],
    ['unknown round trip is still good', { rttMs: null }, 'good'],
    ['loss 2 %', { lossPct: 2 }, 'bad'],
    ['loss 1 %', { lossPct: 1 }, 'ok'],
    ['jitter buffer 120 ms', { jitterBufferMs: 120 }, 'bad'],
    ['jitter buffer 60 ms', { jitterBufferMs: 60 }, 'ok'],
    ['dropped 5 %', { droppedPct: 5 }, 'bad'],
    ['round trip 150 ms', { rttMs: 150 }, 'bad'],
    ['round trip 80 ms', { rttMs: 80 }, 'ok'],
    ['one freeze', { freezes: 1 }, 'bad'],
    ['frame rate below 85 %', { fps: 50.9 }, 'bad'],
    ['frame rate at 90 %', { fps: 54 }, 'ok'],
    ['frame rate at 95 %', { fps: 57 }, 'good'],
    ['frame jitter 30 ms', { frameJitterMs: 30 }, 'bad'],
    ['frame jitter 20 ms', { frameJitterMs: 20 }, 'ok'],
    ['NACK 5 %', { nackPct: 5 }, 'bad'],
    ['NACK 1 %', { nackPct: 1 }, 'ok'],
  ])('%s', (_n, over, want) => {
    expect(classify({ ...good, ...over }, 60)).toBe(want);
  });
});

/** Feeds a grade every 2 s from t = 2 s and returns the actions with their times. */
function run(a: Adapter, grades: Grade[]) {
  const out: string[] = [];
  grades.forEach((g, i) => {
    const t = (i + 1) * 2000;
    const act = a.step(g, t);
    if (act) out.push(`${t / 1000}s ${act.kind === 'buffer' ? `buffer ${act.targetMs}` : act.level}`);
  });
  return out;
}

describe('adaptation', () => {
  it('deepens the jitter buffer step by step before asking for less, 6 s apart', () => {
    const a = new Adapter(true);
    expect(run(a, Array(16).fill('bad'))).toEqual([
      '4s buffer 30', '10s buffer 60', '16s buffer 100', '22s down', '28s down',
    ]);
  });

  it('asks for less at once where the buffer cannot be set', () => {
    expect(run(new Adapter(false), ['bad', 'bad', 'bad', 'bad', 'bad'])).toEqual(['4s down', '10s down']);
  });

  it('needs two bad readings in a row', () => {
    expect(run(new Adapter(false), ['bad', 'ok', 'bad', 'good', 'bad'])).toEqual([]);
  });

  it('asks for more after 20 s of good readings and restarts the count', () => {
    const out = run(new Adapter(true), Array(25).fill('good'));
    expect(out).toEqual(['22s up', '42s up']);
  });

  it('an ok reading restarts the good count', () => {
    const out = run(new Adapter(true), [...Array(9).fill('good'), 'ok', ...Array(10).fill('good')]);
    expect(out).toEqual([]);
  });

  it('lowers a raised buffer after 60 s smooth, before asking for more', () => {
    const a = new Adapter(true);
    const out = run(a, ['bad', 'bad', ...Array(31).fill('good')]);
    expect(out[0]).toBe('4s buffer 30');
    expect(out).toContain('26s up'); // good since 6 s
    expect(out).toContain('66s buffer 0'); // smooth since 6 s
    expect(a.buffer).toBe(0);
  });
});

describe('statistics reading', () => {
  const base: Sample = {
    at: 0, packetsReceived: 1000, packetsLost: 10, jitterBufferDelay: 1, jitterBufferEmittedCount: 100,
    framesDecoded: 100, framesDropped: 0, freezeCount: 0, nackCount: 5,
    totalInterFrameDelay: 1, totalSquaredInterFrameDelay: 0.02, rttMs: 12,
  };
  it('reads the interval between two samples', () => {
    const r = readingBetween(base, {
      ...base, at: 2000, packetsReceived: 1980, packetsLost: 30, jitterBufferDelay: 7,
      jitterBufferEmittedCount: 220, framesDecoded: 220, framesDropped: 0, freezeCount: 1, nackCount: 54,
      // 120 frames 1/60 s apart: no spread
      totalInterFrameDelay: 1 + 2, totalSquaredInterFrameDelay: 0.02 + 120 * (1 / 60) ** 2,
    })!;
    expect(r.lossPct).toBeCloseTo(2);
    expect(r.jitterBufferMs).toBeCloseTo(50);
    expect(r.fps).toBeCloseTo(60);
    expect(r.freezes).toBe(1);
    expect(r.nackPct).toBeCloseTo(5);
    expect(r.frameJitterMs).toBeCloseTo(0, 3);
    expect(r.droppedPct).toBe(0);
  });
  it('has no reading without decoded frames', () => {
    expect(readingBetween(base, { ...base, at: 2000 })).toBeNull();
  });
});

describe('connection label', () => {
  it.each([
    ['reconnecting', 5, 0, 'Reconnecting'],
    ['connected', null, 0, 'Connected'],
    ['connected', 20, 0.9, 'Excellent connection · 20 ms'],
    ['connected', 20, 1, 'Good connection · 20 ms'],
    ['connected', 50, 4.9, 'Good connection · 50 ms'],
    ['connected', 50.4, 0, 'Weak connection · 50 ms'],
    ['connected', 51, 0, 'Weak connection · 51 ms'],
    ['connected', 12, 5, 'Weak connection · 12 ms'],
  ] as const)('%s rtt %s dropped %s → %s', (link, rtt, dropped, want) => {
    expect(connectionLabel(link, rtt, dropped)).toBe(want);
  });
  it.each([
    ['connected', 'connected'], ['disconnected', 'reconnecting'], ['failed', 'failed'],
    ['closed', 'closed'], ['new', 'connecting'], ['connecting', 'connecting'],
  ])('peer state %s → %s', (pc, want) => {
    expect(linkStateOf(pc)).toBe(want);
  });
});

describe('quality loop over statistics samples', () => {
  // Every 2 s: 60 fps decoded, and `lost` packets lost out of 1000 in the interval.
  function samples(n: number, lost: number, decoded = 120): Sample[] {
    const out: Sample[] = [];
    for (let i = 0; i < n; i++) {
      out.push({
        at: i * 2000, packetsReceived: i * 1000, packetsLost: i * lost, jitterBufferDelay: i * 2.4,
        jitterBufferEmittedCount: i * 120, framesDecoded: i * decoded, framesDropped: 0, freezeCount: 0,
        nackCount: 0, totalInterFrameDelay: i * 2, totalSquaredInterFrameDelay: i * 120 * (1 / 60) ** 2, rttMs: 8,
      });
    }
    return out;
  }
  const actions = (q: QualityController, list: Sample[], canSet = true) =>
    list.map((s) => q.sample(s, () => canSet)).filter(Boolean).map((a) => (a!.kind === 'buffer' ? `buffer ${a!.targetMs}` : a!.level));

  it('never asks for anything with a fixed bit rate', () => {
    expect(actions(new QualityController(20000, 60), samples(30, 100))).toEqual([]);
  });

  it('acts on bad readings with an automatic bit rate; the first sample only primes', () => {
    // Samples at 0 s (primes), 2 s and 4 s give two bad readings: the buffer goes to 30 ms.
    expect(actions(new QualityController(0, 60), samples(3, 100))).toEqual(['buffer 30']);
    expect(actions(new QualityController(0, 60), samples(2, 100))).toEqual([]);
  });

  it('skips intervals without decoded frames', () => {
    expect(actions(new QualityController(0, 60), samples(10, 100, 0))).toEqual([]);
  });

  it('compares the frame rate with the one asked for', () => {
    // 60 fps received is bad when 120 were asked for: two readings → down where the buffer is fixed.
    expect(actions(new QualityController(0, 120), samples(3, 0), false)).toEqual(['down']);
  });
});

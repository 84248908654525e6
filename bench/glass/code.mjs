// Reading the clock code hp_bench_clockpaint paints (its header describes the layout). The
// same function runs in Node on FFmpeg's decoded frames and, as source text, in the page on
// the frames the browser presents, so both ends read the picture the same way.

export const BITS = 24;
export const WRAP = 2 ** BITS;

// `lum`: the luminance (0..255) of one pixel row through the middle of the band, `width` long.
// Returns the painted clock value (low 24 bits of milliseconds), or -1 when the row does not
// hold a clean code: markers missing, a cell too close to the threshold, or a parity error.
export function decodeRow(lum, width) {
  const CELLS = 29, NBITS = 24;
  const cell = (i) => {
    const x0 = Math.floor((i * width) / CELLS), x1 = Math.floor(((i + 1) * width) / CELLS);
    const a = x0 + Math.floor((x1 - x0) / 4), b = x1 - Math.floor((x1 - x0) / 4);
    let sum = 0;
    for (let x = a; x < b; x++) sum += lum[x];
    return sum / Math.max(1, b - a);
  };
  const lo = cell(0), hi = cell(1);
  if (hi - lo < 80) return -1;
  const thr = (lo + hi) / 2, margin = (hi - lo) / 4;
  const bits = [];
  for (let i = 2; i < CELLS; i++) {
    const v = cell(i);
    if (Math.abs(v - thr) < margin) return -1;
    bits.push(v > thr ? 1 : 0);
  }
  if (bits[NBITS + 1] !== 1 || bits[NBITS + 2] !== 0) return -1;
  let value = 0, parity = 0;
  for (let i = 0; i < NBITS; i++) {
    value = value * 2 + bits[i];
    parity ^= bits[i];
  }
  return parity === bits[NBITS] ? value : -1;
}

// Milliseconds from the painted value to `nowMs` on the same clock, taken modulo the code's
// wrap so that a value painted just before the wrap still counts right.
export function since(value, nowMs) {
  const d = (((Math.floor(nowMs) % WRAP) - value) % WRAP + WRAP) % WRAP;
  return d >= WRAP / 2 ? d - WRAP : d;
}

export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

export function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, median: percentile(s, 0.5), p90: percentile(s, 0.9), p99: percentile(s, 0.99) };
}

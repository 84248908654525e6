// The browser's side of the key delay figure, run by tests/e2e/run.sh against its server: the
// page sends each key as the player does, from its keydown handler, and notes the wall-clock
// time then (performance.timeOrigin + performance.now()); the stand-in window notes when X
// delivered it (--stamp). Both clocks are this machine's, so the difference is the whole way.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { closeBrowsers, household, streamNow, until } from '../../tests/e2e/streamlib.mjs';

const KEYS = 200;
// Letters only: no modifiers, nothing a window manager takes for itself. X keycode = evdev + 8.
const letters = { KeyA: 38, KeyS: 39, KeyD: 40, KeyF: 41, KeyJ: 44, KeyK: 45, KeyL: 46 };
const codes = Object.keys(letters);
const probeLog = `${process.env.HP_GAME_LOG}.stamped`;
let probe;

after(async () => {
  probe?.kill();
  await closeBrowsers();
});

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];

test(`browser key event to X event, ${KEYS} keys`, { timeout: 240_000 }, async (t) => {
  const { admin, gameId } = await household();
  const { page } = admin;
  await streamNow(page, gameId);

  probe = spawn(process.env.HP_PROBE, ['--log', probeLog, '--title', 'key timing probe', '--fullscreen', '--stamp'], { stdio: 'ignore' });
  await until('the probe window', () => existsSync(probeLog) && readFileSync(probeLog, 'utf8').includes('ready'), 15_000);

  await page.evaluate(() => {
    const send = (e, down) => {
      const c = new TextEncoder().encode(e.code);
      window.hp.events.send(new Uint8Array([2, down ? 1 : 0, c.length, ...c]));
    };
    window.sentAt = [];
    addEventListener('keydown', (e) => {
      if (e.repeat) return;
      window.sentAt.push(performance.timeOrigin + performance.now());
      send(e, true);
    });
    addEventListener('keyup', (e) => send(e, false));
  });

  const sequence = Array.from({ length: KEYS }, (_, i) => codes[i % codes.length]);
  for (const code of sequence) {
    await page.keyboard.down(code);
    await page.keyboard.up(code);
    await sleep(25);  // one key at a time: the figure is the delay, not a queue
  }
  const downs = await until(`${KEYS} keys at the window`, () => {
    const got = readFileSync(probeLog, 'utf8').split('\n').map((l) => /^([\d.]+) key down (\d+)$/.exec(l)).filter(Boolean);
    return got.length >= KEYS && got;
  }, 20_000);
  const sentAt = await page.evaluate(() => window.sentAt);
  assert.equal(sentAt.length, KEYS);
  assert.deepEqual(downs.map((m) => Number(m[2])), sequence.map((c) => letters[c]), 'the window got the keys in order');

  const ms = downs.map((m, i) => Number(m[1]) - sentAt[i]).sort((a, b) => a - b);
  const f = (x) => x.toFixed(2);
  t.diagnostic(`browser keydown to X KeyPress, ${KEYS} keys: median ${f(quantile(ms, 0.5))} ms, p99 ${f(quantile(ms, 0.99))} ms ` +
    `(min ${f(ms[0])}, max ${f(ms[ms.length - 1])})`);
  console.log(`input_e2e: median_ms=${f(quantile(ms, 0.5))} p99_ms=${f(quantile(ms, 0.99))} min_ms=${f(ms[0])} max_ms=${f(ms[ms.length - 1])} n=${KEYS}`);
});

// Faults during a real stream, against the server run.sh started: an encoder killed under the
// stream, a browser that freezes for a moment or for good, the sound server going away, and the
// server told to stop while it streams. The browser's receive figures and the PC's log say
// whether the stream recovered, or ended the way it should.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  audioPackets, browserGroup, closeBrowsers, ffmpegRuns, framesDecoded, framesRise, household, logAfter, logMark,
  logSince, running, runWithSound, serverLog, serverPid, streamNow, until,
} from './streamlib.mjs';

let admin, gameId;

before(async () => {
  assert.ok(serverPid > 0, 'run.sh gives the server pid');
  ({ admin, gameId } = await household());
});
after(closeBrowsers);

// How long ago the process `pid` started, in ms, by the kernel's own record (clock ticks of
// 10 ms since boot, as /proc/uptime counts).
function ageMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const started = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]) * 10;
  return Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000 - started;
}

// The pump restarts a run that lasted more than 10 s; one that dies younger is taken as an
// encoder that doesn't work here. The pump starts the run's clock just before it starts the
// FFmpeg, so a kill once that FFmpeg is older than 10 s (and a margin) comes after that time.
const settled = async (pid) => {
  const wait = 11_000 - ageMs(pid);
  if (wait > 0) await sleep(wait);
};

test('killed encoders are restarted and the browser keeps receiving', { timeout: 90_000 }, async (t) => {
  const { page } = admin;
  await streamNow(page, gameId);

  // Video: the encoder dies without a word; a new one takes over at once.
  const [video] = ffmpegRuns().video;
  assert.ok(video, 'the video FFmpeg runs');
  await settled(video.pid);
  let mark = logMark();
  const before = await framesDecoded(page);
  const killed = Date.now();
  process.kill(video.pid, 'SIGKILL');
  await logAfter(mark, /level=WARN msg="video stopped; restarting"/, 15_000);
  // Usually within a second or two; the deadline is for a loaded machine, the figure is printed.
  await framesRise(page, before, 30, 20_000);
  t.diagnostic(`video: ${Date.now() - killed} ms from the kill to 30 more frames`);
  assert.deepEqual(logSince(mark, /video didn't start this way|stream ended/), []);
  const [again] = ffmpegRuns().video;
  assert.ok(again && again.pid !== video.pid, 'a new video FFmpeg runs');

  // Sound: the same, after a pause of its own.
  const [audio] = ffmpegRuns().audio;
  assert.ok(audio, 'the audio FFmpeg runs');
  mark = logMark();
  const audioKilled = Date.now();
  process.kill(audio.pid, 'SIGKILL');
  await logAfter(mark, /level=WARN msg="audio stopped; restarting"/, 15_000);
  // Packets already on their way may still arrive: count from when the count stands still.
  let last = await audioPackets(page);
  await until('the audio to pause', async () => {
    const n = await audioPackets(page);
    const still = n === last;
    last = n;
    return still;
  }, 10_000, 200);
  await until('audio packets again', async () => (await audioPackets(page)) >= last + 50, 20_000, 50);
  t.diagnostic(`audio: ${Date.now() - audioKilled} ms from the kill to 50 more packets`);
  assert.deepEqual(logSince(mark, /no game audio|stream ended/), []);
});

// Stops the whole browser, as a device that sleeps, for as long as `whileFrozen` takes, then
// lets it go on.
async function freeze(dir, whileFrozen) {
  const group = browserGroup(dir);
  process.kill(-group, 'SIGSTOP');
  try {
    await whileFrozen();
  } finally {
    process.kill(-group, 'SIGCONT');
  }
}

test('a browser frozen for 3 s keeps its stream; one that stays frozen loses it within 20 s', { timeout: 90_000 }, async (t) => {
  const { page, dir } = admin;
  let mark = logMark();
  const before = await framesDecoded(page);
  await freeze(dir, () => sleep(3_000));
  await framesRise(page, before, 30, 30_000);
  assert.deepEqual(logSince(mark, /stream ended/), []);

  // Frozen until the PC gives up on it, which it must within 20 s.
  mark = logMark();
  const frozen = Date.now();
  let endedAfter = 0;
  await freeze(dir, async () => {
    await logAfter(mark, /msg="stream ended".*reason="the device stopped responding"/, 20_000);
    endedAfter = Date.now() - frozen;
  });
  t.diagnostic(`frozen browser: the stream ended after ${endedAfter} ms`);
  assert.equal(logSince(mark, /msg="stream ended"/).length, 1);
  await until('the stream\'s FFmpeg runs to end', () => ffmpegRuns().all.length === 0, 15_000);
});

test('the sound server going away leaves the picture running', { timeout: 240_000 }, async (t) => {
  // A server with a sound server of its own, so the shared one stays up for everyone else.
  const { code, out } = await runWithSound('private', 'sound.test.mjs');
  if (code === 77) return t.skip(out.trim().split('\n').pop());
  for (const l of out.trim().split('\n').filter((x) => /^# (?!Subtest)/.test(x))) t.diagnostic(l.slice(2));
  assert.equal(code, 0, out);
});

test('an orderly stop of the server ends the stream first and leaves no FFmpeg behind', { timeout: 90_000 }, async () => {
  const { page } = admin;
  await streamNow(page, gameId);
  const runs = ffmpegRuns().all;
  assert.ok(runs.length >= 2, 'video and audio FFmpeg run');
  const mark = logMark();
  process.kill(serverPid, 'SIGTERM');
  await until('the server to exit', () => !running(serverPid), 20_000);
  const log = serverLog().slice(mark);
  const down = log.findIndex((l) => /msg="shutting down"/.test(l));
  const ended = log.findIndex((l) => /msg="stream ended".*reason="shutting down"/.test(l));
  assert.ok(down >= 0 && ended > down, log.join('\n'));
  assert.deepEqual(runs.filter((p) => running(p.pid)).map((p) => p.args.join(' ')), []);
  // The browser learns it too: its connection goes.
  await until('the browser\'s connection to close', () =>
    page.evaluate(() => ['closed', 'failed', 'disconnected'].includes(window.hp.pc.connectionState)), 15_000);
  // run.sh collects the server and checks that it exited with status 0.
});

// A stream when sound can't be had, against a server run.sh started with HP_E2E_SOUND set:
// "none" (no sound server at all) or "private" (a sound server of this run's own, stopped here
// mid-stream). Either way the picture goes on, with one warning that sound is gone. The
// input and fault journeys run this through a run.sh of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  audioPackets, closeBrowsers, framesDecoded, framesRise, household, logAfter, logMark, logSince, running, streamNow,
  until,
} from './streamlib.mjs';

const mode = process.env.HP_E2E_SOUND;
const pulsePid = Number(process.env.HP_PULSE_PID || 0);
const noAudio = /level=WARN msg="no game audio; streaming video only"/;

let admin, gameId;
before(async () => { ({ admin, gameId } = await household()); });
after(closeBrowsers);

// The picture keeps coming for a few seconds more, and the stream has not ended.
async function videoGoesOn(page, mark) {
  const from = await framesDecoded(page);
  await sleep(4_000);
  await framesRise(page, from, 60, 20_000);
  assert.deepEqual(logSince(mark, /msg="stream ended"/), []);
}

test('with no sound server the stream is video only, with one warning', { skip: mode !== 'none' && 'HP_E2E_SOUND is not none' }, async (t) => {
  const { page } = admin;
  const mark = logMark();
  await streamNow(page, gameId);
  await logAfter(mark, noAudio, 10_000);
  await videoGoesOn(page, mark);
  assert.equal(logSince(mark, noAudio).length, 1);
  assert.deepEqual(logSince(mark, /audio stopped; restarting/), []);
  assert.equal(await audioPackets(page), 0);
  t.diagnostic(`no sound server: ${await framesDecoded(page)} frames, ${logSince(mark, noAudio)[0].replace(/^.*?msg=/, 'msg=')}`);
});

test('the sound server going away mid-stream leaves the picture running', { skip: mode !== 'private' && 'HP_E2E_SOUND is not private' }, async (t) => {
  assert.ok(pulsePid > 0, 'run.sh gives the private sound server\'s pid');
  const { page } = admin;
  const mark = logMark();
  await streamNow(page, gameId);
  await until('audio packets', async () => (await audioPackets(page)) > 100, 15_000);
  const stopped = logMark();
  process.kill(pulsePid, 'SIGTERM');
  await until('the sound server to stop', () => !running(pulsePid), 5_000);
  await logAfter(stopped, noAudio, 15_000);
  await videoGoesOn(page, mark);
  assert.equal(logSince(mark, noAudio).length, 1);
  const packets = await audioPackets(page);
  await sleep(2_000);
  assert.equal(await audioPackets(page), packets, 'no audio once the sound server is gone');
  t.diagnostic(`sound server stopped: ${logSince(stopped, /audio/).map((l) => l.replace(/^.*?msg=/, 'msg=')).join(' | ')}`);
});

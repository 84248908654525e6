// The browser's side of a real stream, against the server run.sh started: headless Chromium
// makes the offer exactly as the player does (receive-only video then audio, the channels
// "input", "events" and "status"), and the checks look at what the browser decodes, what the
// PC's log says and what the stand-in game window receives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import {
  GAME, api, base, browserGroup, closeBrowsers, firstAdmin, inbound, logAfter, logMark, mediaPeerAddress, openBrowser, password, processes, sawState,
  sendKey, sendStatus, serverLog, startStream, until, work,
} from './streamlib.mjs';

const gameLog = process.env.HP_GAME_LOG;
const probeBin = process.env.HP_PROBE;
const sound = process.env.HP_SOUND;

// ---- helpers ------------------------------------------------------------------------------

// Any other input message of the player's, as bytes.
function sendEvent(page, bytes) {
  return page.evaluate((b) => window.hp.events.send(new Uint8Array(b)), bytes);
}

// ---- the household: an admin on one browser, a member on another ----------------------------

let admin, member, gameId, probe;

before(async () => {
  admin = await openBrowser('admin');
  await firstAdmin(admin.page);
  let r = await api(admin.page, 'POST', '/api/admin/invites', { role: 'member' });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  const token = r.body.path.split('/').pop();

  member = await openBrowser('member');
  r = await api(member.page, 'POST', `/api/invites/${token}/accept`, { username: 'Sam', password });
  assert.ok(r.status === 200 || r.status === 201, JSON.stringify(r.body));

  // A scan of our own, as an admin does after installing a game; the start-up scan is the
  // library's business.
  r = await api(admin.page, 'POST', '/api/admin/library/scan', {});
  assert.equal(r.status, 200, JSON.stringify(r.body));
  gameId = await until('the fixture game in the library', async () => {
    const g = await api(admin.page, 'GET', '/api/games');
    return g.status === 200 && g.body.find((x) => x.title === GAME)?.id;
  }, 10_000);
  await until('streaming to be ready', async () => (await api(admin.page, 'GET', '/api/stream/status')).body.ready, 120_000);
});

after(async () => {
  if (probe) probe.kill();
  // The launched game outlives its stream, as a game on the PC does; a failed journey must
  // not leave it behind.
  const gameExe = `${work}/steam/steamapps/common/ProbeQuest/probequest`;
  for (const p of processes().filter((x) => x.args[0] === gameExe)) process.kill(p.pid, 'SIGTERM');
  await closeBrowsers();
});

const settings = { height: 540, fps: 30, bitrate: 0, launch: false, takeOver: false };

test('a stream shows the picture, sound, quality steps and input, and ends when the page closes', { timeout: 120_000 }, async (t) => {
  const { page } = admin;
  const mark = logMark();
  const r = await startStream(page, { ...settings, gameId });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await sawState(page, 'waiting|');
  await sendStatus(page, { cmd: 'show-now' });
  await sawState(page, 'streaming|');

  // Sound: a tone played on the PC arrives as audio with energy.
  let tone;
  if (sound) tone = spawn('ffmpeg', ['-loglevel', 'quiet', '-re', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=30', '-af', 'volume=4',
    '-f', 'pulse', '-device', 'hp_test', 'tone'], { stdio: 'ignore' });
  try {
    const v = await until('90 decoded frames', async () => {
      const s = (await inbound(page)).video;
      return s && s.framesDecoded >= 90 && s;
    }, 60_000);
    // The asked height; the width follows the PC's screen shape, as the encoder was told.
    const [, w] = /msg="video encoder starting".* size=(\d+)x540 /.exec(serverLog().slice(mark).join('\n')) ?? [];
    assert.ok(w, 'the encoder runs at the asked height');
    assert.equal(v.frameWidth, Number(w));
    assert.equal(v.frameHeight, 540);
    assert.equal(v.framesDropped ?? 0, 0);
    t.diagnostic(`video: ${v.framesDecoded} frames decoded at ${v.frameWidth}x${v.frameHeight}, ${v.framesDropped ?? 0} dropped`);
    // The media crossed the test LAN to the PC's address there, as from any device in the house.
    assert.equal(await mediaPeerAddress(page), process.env.HP_LAN_PC_ADDR);

    if (sound) {
      const first = (await inbound(page)).audio?.packetsReceived ?? 0;
      const a = await until('audio with energy', async () => {
        const s = (await inbound(page)).audio;
        return s && s.packetsReceived > first + 50 && s.totalAudioEnergy > 0.001 && s;
      }, 30_000);
      t.diagnostic(`audio: ${a.packetsReceived} packets, total energy ${a.totalAudioEnergy.toFixed(4)}`);
    } else {
      t.diagnostic('no sound server: the audio check was skipped');
    }
  } finally {
    tone?.kill();
  }

  // One step down: the browser is told 70 %, and the encoder restarts at 70 % of its rate.
  await sendStatus(page, { cmd: 'quality', level: 'down' });
  await until('quality message', async () =>
    (await page.evaluate(() => window.hp.quality)).some((q) => q.level === 1 && q.percent === 70), 10_000);
  await logAfter(mark, /msg="video encoder starting".*kbps=/, 15_000);
  const runs = await until('the restarted encoder', () => {
    const l = serverLog().slice(mark).filter((x) => x.includes('msg="video encoder starting"'));
    return l.length >= 2 && l;
  }, 15_000);
  const kbps = runs.map((l) => Number(/kbps=(\d+)/.exec(l)[1]));
  assert.equal(kbps[1], Math.floor((kbps[0] * 70) / 100), runs.join('\n'));

  // Keys and the mouse reach the window in front: a probe window covering the screen.
  probe = spawn(probeBin, ['--log', `${gameLog}.keys`, '--title', 'input probe', '--fullscreen'], { stdio: 'ignore' });
  await until('the probe window', () => existsSync(`${gameLog}.keys`) && readFileSync(`${gameLog}.keys`, 'utf8').includes('ready'), 15_000);
  await sendKey(page, 'KeyA', true);
  await sendKey(page, 'KeyA', false);
  await sendKey(page, 'ShiftLeft', true);  // still held when the page goes: released by the PC
  const keys = await until('keys in the probe window', () => {
    const t = readFileSync(`${gameLog}.keys`, 'utf8');
    return t.includes('key down 50') && t;
  }, 10_000);
  assert.match(keys, /key down 38\nkey up 38\n/);  // KEY_A + 8 in X's evdev numbering

  await sendEvent(page, [6, 0x00, 0x80, 0x00, 0x80]);  // the pointer to the middle of the screen
  await sendEvent(page, [4, 0, 1]);  // the main button, pressed and let go
  await sendEvent(page, [4, 0, 0]);
  await sendEvent(page, [5, 0, 0, 120, 0]);  // one wheel notch down
  const mouse = await until('mouse in the probe window', () => {
    const t = readFileSync(`${gameLog}.keys`, 'utf8');
    return t.includes('button up 5') && t;
  }, 10_000);
  const [, x, y] = /motion (\d+) (\d+)\n(?![\s\S]*motion)/.exec(mouse) ?? [];
  assert.ok(Math.abs(x - 960) <= 1 && Math.abs(y - 540) <= 1, `pointer at ${x},${y}`);
  assert.match(mouse, /button down 1\nbutton up 1\nbutton down 5\nbutton up 5\n/);

  const closedAt = Date.now();
  const closeMark = logMark();
  await page.close();
  // Usually well under 2 s; the deadline is for a loaded machine, the figure is printed.
  await logAfter(closeMark, /msg="stream ended".*reason="the connection closed"/, 10_000);
  t.diagnostic(`page closed: the stream ended after ${Date.now() - closedAt} ms`);
  await until('the held key let go', () => readFileSync(`${gameLog}.keys`, 'utf8').includes('key up 50'), 15_000);
  probe.kill();
  probe = undefined;
});

test('one stream at a time: the busy answer, and an admin taking over', { timeout: 90_000 }, async () => {
  admin.page = await admin.ctx.newPage();
  await admin.page.goto(`${base}/api/status`);

  const m = await startStream(member.page, { ...settings, gameId });
  assert.equal(m.status, 200, JSON.stringify(m.body));
  await sawState(member.page, 'waiting|');

  const busy = await startStream(admin.page, { ...settings, gameId });
  assert.equal(busy.status, 409);
  assert.equal(busy.body.canTakeOver, true);
  assert.equal(busy.body.active.user, 'Sam');
  assert.equal(busy.body.error, `Sam is playing ${GAME} on ${busy.body.active.device}`);

  const mark = logMark();
  const take = await startStream(admin.page, { ...settings, gameId, takeOver: true });
  assert.equal(take.status, 200, JSON.stringify(take.body));
  await logAfter(mark, /msg="stream ended".*user=Sam.*reason="replaced by a new stream"/, 15_000);
  await sawState(admin.page, 'waiting|');
  await sendStatus(admin.page, { cmd: 'show-now' });
  await sawState(admin.page, 'streaming|');

  // The member now meets the admin's stream, and may not take it over.
  const refused = await startStream(member.page, { ...settings, gameId, takeOver: true });
  assert.equal(refused.status, 409);
  assert.equal(refused.body.canTakeOver, false);
  assert.equal(refused.body.error, `Alex is playing ${GAME} on ${refused.body.active.device}`);
});

test('a browser that vanishes ends its stream', { timeout: 60_000 }, async (t) => {
  // The whole browser at once, renderers (where the connection lives) included, as when a
  // device loses power.
  const group = browserGroup(admin.dir);
  const mark = logMark();
  const killedAt = Date.now();
  process.kill(-group, 'SIGKILL');
  await logAfter(mark, /msg="stream ended".*reason="the device stopped responding"/, 30_000);
  t.diagnostic(`browser killed: the stream ended after ${Date.now() - killedAt} ms`);
});

test('a launched game full screen starts the picture, and closing it ends the stream', { timeout: 90_000 }, async () => {
  admin = await openBrowser('admin2');
  const r = await api(admin.page, 'POST', '/api/login', { username: 'Alex', password });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  const mark = logMark();
  const s = await startStream(admin.page, { ...settings, gameId, launch: true });
  assert.equal(s.status, 200, JSON.stringify(s.body));
  // No "waiting" is required here: a game that comes up quickly can be in front before the
  // status channel opens, and then only the latest state ("streaming") is replayed.
  await sawState(admin.page, 'streaming|', 30_000);  // no show-now: the game came to the front
  assert.equal(serverLog().slice(mark).filter((l) => l.includes("showing the PC's screen")).length, 0);

  const pids = await new Promise((resolve) =>
    execFile('pgrep', ['-f', `${work}/steam/steamapps/common/ProbeQuest/probequest`], (_, out) =>
      resolve(String(out).trim().split('\n').filter(Boolean).map(Number))));
  assert.ok(pids.length > 0, 'the launched game runs');
  for (const p of pids) process.kill(p, 'SIGTERM');
  await sawState(admin.page, `ended|${GAME} was closed on the PC.`, 15_000);
  await logAfter(mark, /msg="stream ended".*reason="the game closed"/, 15_000);
});

// One journey in two browser engines, each on the device side of the test LAN: Debian's
// Firefox ESR (over WebDriver BiDi, its OpenH264 plugin off, as on many Linux installs) and
// Chromium. Sign in from the profile tile, Play, pictures at the asked size, a key that reaches
// the stand-in game, Stop. Firefox without OpenH264 offers no H.264 and gets VP8; Chromium
// still gets H.264. Then a real offer that carries neither is refused in words a person can act
// on. Driven by puppeteer-core, which never downloads a browser of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { GAME, api, base, firstAdmin, logMark, logSince, password, processes, running, until, work } from './streamlib.mjs';

const gameLog = process.env.HP_GAME_LOG;
const gameExe = `${work}/steam/steamapps/common/ProbeQuest/probequest`;
// A chosen bit rate, not automatic: the player then never steps the quality (and the size) down
// on a slow machine, so every frame is at the asked size.
const asked = { height: 720, fps: 30, bitrate: 10000 };
const KEY_W = 25;  // X keycode (evdev + 8)

const engines = {
  firefox: () => puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.FIREFOX ?? '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: mkdtempSync(join(work, 'firefox-')),
    env: { ...process.env, PULSE_SINK: 'hp_e2e_browser' },
    extraPrefsFirefox: {
      // No OpenH264, and nothing that would fetch it.
      'media.gmp-gmpopenh264.enabled': false,
      'media.gmp-gmpopenh264.autoupdate': false,
      'media.gmp-manager.updateEnabled': false,
      'media.autoplay.default': 0,
      'media.autoplay.blocking_policy': 0,
    },
  }),
  chromium: () => puppeteer.launch({
    browser: 'chrome',
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    userDataDir: mkdtempSync(join(work, 'chromium-')),
    env: { ...process.env, PULSE_SINK: 'hp_e2e_browser' },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  }),
};

let gameId;
const open = [];

before(async () => {
  const b = await engines.chromium();
  open.push(b);
  const page = await b.newPage();
  await page.goto(`${base}/api/status`);
  await firstAdmin(page);
  const scan = await api(page, 'POST', '/api/admin/library/scan', {});
  assert.equal(scan.status, 200, JSON.stringify(scan.body));
  gameId = await until('the fixture game in the library', async () => {
    const g = await api(page, 'GET', '/api/games');
    return g.status === 200 && g.body.find((x) => x.title === GAME)?.id;
  }, 10_000);
  await until('streaming to be ready', async () => (await api(page, 'GET', '/api/stream/status')).body.ready, 120_000);
  await b.close();
  open.pop();
});

after(async () => {
  stopGame();
  for (const b of open.splice(0)) await b.close().catch(() => {});
});

// The launched game outlives its stream, as a game on the PC does; each journey starts without it.
function stopGame() {
  for (const p of processes().filter((x) => x.args[0] === gameExe)) {
    try { process.kill(p.pid, 'SIGTERM'); } catch { /* gone */ }
  }
}
// The game's complete lines so far.
const gameLines = () => (existsSync(gameLog) ? readFileSync(gameLog, 'utf8').split('\n').slice(0, -1) : []);

for (const [engine, codec] of [['firefox', 'VP8'], ['chromium', 'H264']]) {
  test(`${engine}: sign in, Play, pictures in ${codec} at the asked size, a key reaches the game, Stop`, { timeout: 150_000 }, async (t) => {
    stopGame();
    await until('the last game to end', () => !processes().some((p) => p.args[0] === gameExe && running(p.pid)), 15_000);
    const browser = await engines[engine]();
    open.push(browser);
    try {
      await journey(t, engine, codec, browser);
    } finally {
      await browser.close().catch(() => {});
      open.splice(open.indexOf(browser), 1);
    }
  });
}

async function journey(t, engine, codec, browser) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Keeps the player's connection within reach, for its statistics.
  await page.evaluateOnNewDocument(() => {
    const Real = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...a) {
      const pc = new Real(...a);
      window.hpPeer = pc;
      return pc;
    };
    window.RTCPeerConnection.prototype = Real.prototype;
    Object.assign(window.RTCPeerConnection, Real);
  });
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(base);
  await page.evaluate((q) => localStorage.setItem('hearthplay.quality', JSON.stringify(q)), asked);

  await page.locator('button.profile ::-p-text(Alex)').click();
  await page.locator('input[type=password]').fill(password);
  await page.locator('button.primary ::-p-text(Sign in)').click();
  await page.locator(`a.tile[aria-label="${GAME}"]`).click();
  await page.waitForFunction((id) => location.pathname === `/games/${id}`, {}, gameId);
  assert.equal(await page.$('#play-advice'), null, 'no advice: this browser can show the picture');
  // The page fits the window: nothing below it to scroll to (Firefox once drew a scroll bar).
  const overflow = await page.evaluate(() => document.documentElement.scrollHeight - innerHeight);
  assert.ok(overflow <= 0, `the game page is ${overflow} px taller than the window`);

  const mark = logMark();
  await page.locator('button.play').click();
  await page.waitForFunction(() => /^\/play\/\d+$/.test(location.pathname));
  // The stand-in game goes full screen, which starts the picture by itself.
  await page.waitForSelector('.player.is-playing', { timeout: 60_000 });
  const decoded = () => page.evaluate(async () => {
    let n = 0;
    (await window.hpPeer.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded ?? 0; });
    return n;
  });
  const n = await until('90 decoded frames', async () => { const f = await decoded(); return f >= 90 && f; }, 60_000)
    .catch(async (e) => {
      const st = await page.evaluate(async () => { const o = []; (await window.hpPeer.getStats()).forEach((r) => o.push(r)); return o; });
      throw new Error(`${e.message}; the browser's figures: ${JSON.stringify(st.filter((r) => /rtp|pair|transport/.test(r.type)))}`);
    });

  const [, w, h] = /msg="video encoder starting".* size=(\d+)x(\d+) /.exec(logSince(mark, /video encoder starting/)[0] ?? '') ?? [];
  assert.equal(Number(h), asked.height, 'the encoder runs at the asked height');
  const size = await page.evaluate(() => { const v = document.querySelector('.player video'); return [v.videoWidth, v.videoHeight]; });
  assert.deepEqual(size, [Number(w), Number(h)], 'the picture has the encoded size');
  const got = await page.evaluate(async () => {
    const stats = await window.hpPeer.getStats();
    let v, pair;
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') v = r;
      if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') pair = r;
    });
    const remote = pair && stats.get(pair.remoteCandidateId);
    return { mime: v && stats.get(v.codecId)?.mimeType, peer: remote && (remote.address ?? remote.ip) };
  });
  assert.equal(got.mime, `video/${codec}`);
  assert.equal(got.peer, process.env.HP_LAN_PC_ADDR, 'the media crossed the test LAN');
  t.diagnostic(`${engine}: ${n} frames of ${got.mime} decoded at ${size.join('x')}`);

  // A key pressed in the player reaches the game's window on the PC.
  const from = gameLines().length;
  await page.keyboard.press('KeyW');
  await until('the key in the game', () => gameLines().slice(from).includes(`key down ${KEY_W}`), 10_000)
    .catch((e) => { throw new Error(`${e.message}; the game saw: ${gameLines().slice(-20).join(' | ')}`); });

  // The bar hides itself while playing; moving the mouse brings it back.
  await page.mouse.move(200, 200);
  await page.mouse.move(260, 240);
  await page.locator('button[aria-label="Stop and go back"]').click();
  await page.waitForFunction((id) => location.pathname === `/games/${id}`, {}, gameId);
  await until('the stream to end on the PC', () => logSince(mark, /msg="stream ended"/).length > 0, 15_000);
  await until('the PC to let the stream go', async () => (await api(page, 'GET', '/api/stream/status')).body.active === null, 15_000);
  assert.deepEqual(errors, [], 'no uncaught errors in the page');
}

test('firefox without a decoder for either format is told on the game page what to do, and Play explains', { timeout: 90_000 }, async () => {
  const browser = await engines.firefox();
  open.push(browser);
  try {
    const page = await browser.newPage();
    // What Firefox without OpenH264 and with VP8 turned off reports.
    await page.evaluateOnNewDocument(() => {
      RTCRtpReceiver.getCapabilities = () => ({ codecs: [{ mimeType: 'video/VP9', clockRate: 90000 }, { mimeType: 'video/AV1', clockRate: 90000 }], headerExtensions: [] });
    });
    await page.setViewport({ width: 1280, height: 800 });
    await page.goto(`${base}/api/status`);
    assert.equal((await api(page, 'POST', '/api/login', { username: 'Alex', password })).status, 200);
    await page.goto(`${base}/games/${gameId}`);
    const advice = await page.waitForSelector('#play-advice');
    assert.match(await advice.evaluate((e) => e.innerText),
      /can't show the game's picture: Firefox needs its OpenH264 plugin for that\. Turn it on under Add-ons → Plugins, then reload this page; or use Chrome, Edge or Safari\./);
    const mark = logMark();
    await page.locator('button.play').click();
    await until('the advice to take the focus', () => page.evaluate(() => document.activeElement?.id === 'play-advice'), 5_000);
    assert.match(await page.evaluate(() => location.pathname), /^\/games\/\d+$/, 'Play stays on the game page');
    assert.deepEqual(logSince(mark, /stream starting/), [], 'no stream was asked for');
    const shots = new URL('./artifacts/', import.meta.url).pathname;
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'firefox-game-page-no-video-format.png') });
  } finally {
    await browser.close().catch(() => {});
    open.splice(open.indexOf(browser), 1);
  }
});

test('a real offer with neither H.264 nor VP8 is refused in words a person can act on', { timeout: 60_000 }, async () => {
  const browser = await engines.chromium();
  open.push(browser);
  const page = await browser.newPage();
  await page.goto(`${base}/api/status`);
  assert.equal((await api(page, 'POST', '/api/login', { username: 'Alex', password })).status, 200);
  const r = await page.evaluate(async (id) => {
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
    const tr = pc.addTransceiver('video', { direction: 'recvonly' });
    // What a browser offers that decodes only the newer formats.
    tr.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /vp9|av1/i.test(c.mimeType)));
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.createDataChannel('input');
    await pc.setLocalDescription(await pc.createOffer());
    const sdp = pc.localDescription.sdp;
    pc.close();
    const res = await fetch('/api/stream/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Hearthplay': '1' },
      body: JSON.stringify({ gameId: id, height: 720, fps: 30, bitrate: 0, launch: false, takeOver: false, sdp }),
    });
    return { status: res.status, text: await res.text(), offered: sdp.match(/^a=rtpmap:\d+ [^/]+/gm).join(' ') };
  }, gameId);
  assert.doesNotMatch(r.offered, /H264|VP8/, 'the fixture offer carries neither');
  assert.equal(r.status, 400, r.text);
  assert.match(JSON.parse(r.text).error,
    /this browser can play neither H\.264 nor VP8 video\. In Firefox, turn on the OpenH264 plugin \(Add-ons, Plugins\), or use Chrome, Edge or Safari/);
  await browser.close();
  open.splice(open.indexOf(browser), 1);
});

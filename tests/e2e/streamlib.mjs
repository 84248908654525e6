// What the stream journeys share: the PC's log, browsers started for the run, the player's
// offer and messages, the browser's receive figures, the processes of the run, and a second
// run of run.sh with a sound server of its own.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const base = process.env.HP_URL;
// The same server as the PC itself reaches it, and the PC's side of the test LAN.
const pcBase = process.env.HP_PC_URL;
const pcNamespace = process.env.HP_LAN_PC_NS;
export const work = process.env.HP_WORK;
export const logPath = process.env.HP_LOG;
export const serverPid = Number(process.env.HP_PID ?? 0);
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const GAME = 'Probe Quest';
export const password = 'correct horse battery';
export const settings = { height: 540, fps: 30, bitrate: 0, launch: false, takeOver: false };

// The complete lines of the PC's log so far.
export function serverLog() {
  if (!existsSync(logPath)) return [];
  const lines = readFileSync(logPath, 'utf8').split('\n');
  lines.pop();  // the part after the last line feed: empty, or a line still being written
  return lines;
}
export async function until(what, pred, ms, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(every);
  }
}
export const logMark = () => serverLog().length;
// The lines since `mark` that match `re`.
export const logSince = (mark, re) => serverLog().slice(mark).filter((l) => re.test(l));
// Resolves once the log gains a line matching `re` after `mark`.
export function logAfter(mark, re, ms) {
  return until(`log line ${re}`, () => logSince(mark, re)[0], ms);
}

// Resolves with true once `promise` settles, or with false after `ms`. The timer goes with the
// answer: a pending one would keep the test runner's process alive for the rest of its time.
export async function settlesWithin(promise, ms) {
  const stop = new AbortController();
  try {
    return await Promise.race([
      Promise.resolve(promise).then(() => true, () => true),
      sleep(ms, false, { signal: stop.signal }),
    ]);
  } finally {
    stop.abort();
  }
}

const browsers = [];
export async function openBrowser(name) {
  const dir = mkdtempSync(join(work, `chromium-${name}-`));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
    env: { ...process.env, PULSE_SINK: 'hp_e2e_browser' },
  });
  browsers.push({ ctx, dir });
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  await page.goto(`${base}/api/status`);
  return { ctx, page, dir };
}
// Closes every browser of the run; one that does not close within 10 s is killed with its
// whole process group, so a stuck browser can never keep the test runner alive.
export async function closeBrowsers() {
  for (const { ctx, dir } of browsers.splice(0)) {
    if (await settlesWithin(ctx.close(), 10_000)) continue;
    console.log(`the browser with the profile ${dir} did not close within 10 s; killing it`);
    killBrowser(dir);
  }
}
// Kills the browser started with the profile `dir`, renderers and all.
export function killBrowser(dir) {
  try {
    process.kill(-browserGroup(dir), 'SIGKILL');
  } catch { /* already gone */ }
}

// The process group of a browser: Playwright starts each as a group of its own, renderers (where
// the connection lives) included.
// The browser's main process may rewrite its own command line (it then shows only its first
// few flags), so the group is found through any of its processes that names the profile: the
// zygote, GPU, network and renderer processes all keep their arguments and the browser's group.
export function browserGroup(dir) {
  const all = processes();
  const members = all.filter((p) => p.args.includes(`--user-data-dir=${dir}`));
  if (!members.length) throw new Error(`no browser runs with the profile ${dir}`);
  const groups = [...new Set(members.map((p) => p.pgid))];
  // Playwright starts the browser as the leader of its own group.
  const led = groups.filter((g) => all.some((p) => p.pid === g));
  return (led.length ? led : groups)[0];
}

// Every process on the machine: pid, parent, group, state and arguments.
export function processes() {
  const out = [];
  for (const name of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      args.pop();
      out.push({ pid: Number(name), state: f[0], ppid: Number(f[1]), pgid: Number(f[2]), args });
    } catch { /* gone meanwhile */ }
  }
  return out;
}
// A process that still runs (a zombie has stopped, only nobody has collected it yet).
export function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}
// The server's FFmpeg runs that feed the stream (not the encoder probe at start).
export function ffmpegRuns() {
  const kids = processes().filter((p) => p.ppid === serverPid && p.state !== 'Z' && /ffmpeg/.test(p.args[0] ?? ''));
  return {
    video: kids.filter((p) => p.args.includes('-c:v') && p.args.some((a) => a.startsWith('rtp://'))),
    audio: kids.filter((p) => p.args.includes('libopus')),
    all: kids,
  };
}

export function api(page, method, path, body) {
  return page.evaluate(async ({ method, path, body }) => {
    const r = await fetch(path, {
      method,
      headers: { 'Content-Type': 'application/json', 'X-Hearthplay': '1' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* empty or not JSON */ }
    return { status: r.status, body: json };
  }, { method, path, body });
}

// The player's offer and data channels, in the page. Start options as the player sends them.
export function startStream(page, opts) {
  return page.evaluate(async (o) => {
    const old = window.hp;
    if (old) old.pc.close();
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle', iceServers: [] });
    const s = { pc, states: [], quality: [] };
    window.hp = s;
    addEventListener('pagehide', () => pc.close());
    const media = new MediaStream();
    const video = document.createElement('video');
    video.autoplay = true;
    video.muted = false;
    document.body.appendChild(video);
    video.srcObject = media;
    pc.ontrack = (e) => { media.addTrack(e.track); video.play().catch(() => {}); };
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    s.input = pc.createDataChannel('input', { ordered: false, maxRetransmits: 0 });
    s.events = pc.createDataChannel('events', { ordered: true });
    s.status = pc.createDataChannel('status', { ordered: true });
    s.status.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.quality) s.quality.push(m.quality); else s.states.push(m);
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 2500);
    });
    const r = await fetch('/api/stream/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Hearthplay': '1' },
      body: JSON.stringify({ ...o, sdp: pc.localDescription.sdp }),
    });
    const body = await r.json();
    if (r.status === 200) await pc.setRemoteDescription({ type: 'answer', sdp: body.sdp });
    else pc.close();
    return { status: r.status, body };
  }, opts);
}

export const states = (page) => page.evaluate(() => window.hp.states.map((m) => `${m.state}|${m.reason}`));
export function sawState(page, want, ms = 30_000) {
  return until(`state ${want}`, async () => (await states(page)).includes(want), ms);
}
export function sendStatus(page, obj) {
  return page.evaluate((o) => window.hp.status.send(JSON.stringify(o)), obj);
}
// A key as the player encodes it: type 2, down, length, the browser's key code.
export function sendKey(page, code, down) {
  return page.evaluate(({ code, down }) => {
    const c = new TextEncoder().encode(code);
    window.hp.events.send(new Uint8Array([2, down ? 1 : 0, c.length, ...c]));
  }, { code, down });
}
export function inbound(page) {
  return page.evaluate(async () => {
    const out = {};
    (await window.hp.pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp') out[r.kind] = r; });
    return out;
  });
}
// The address the browser sends its media to: the remote side of the candidate pair in use.
export function mediaPeerAddress(page) {
  return page.evaluate(async () => {
    const stats = await window.hp.pc.getStats();
    let pair;
    stats.forEach((r) => { if (r.type === 'candidate-pair' && r.nominated && r.state === 'succeeded') pair = r; });
    const remote = pair && stats.get(pair.remoteCandidateId);
    return remote ? (remote.address ?? remote.ip) : null;
  });
}
export const framesDecoded = async (page) => (await inbound(page)).video?.framesDecoded ?? 0;
export const audioPackets = async (page) => (await inbound(page)).audio?.packetsReceived ?? 0;

// Resolves once the browser has decoded `more` frames beyond `from`.
export function framesRise(page, from, more, ms) {
  return until(`${more} more decoded frames`, async () => {
    const n = await framesDecoded(page);
    return n >= from + more && n;
  }, ms);
}

// The first admin, made at the PC itself as a person does at first run (a device in the house
// would need the code the PC shows), then signed in on the device's `page`.
export async function firstAdmin(page, username = 'Alex') {
  let r;
  if (pcNamespace && pcBase) {
    const out = execFileSync('ip', ['netns', 'exec', pcNamespace, 'curl', '-sS', '-w', '\n%{http_code}', '-X', 'POST',
      '-H', 'Content-Type: application/json', '-H', 'X-Hearthplay: 1', '--data', JSON.stringify({ username, password }),
      `${pcBase}/api/setup`], { encoding: 'utf8' });
    const status = Number(out.slice(out.lastIndexOf('\n') + 1));
    if (status !== 200) throw new Error(`setup at the PC: ${status} ${out}`);
    r = await api(page, 'POST', '/api/login', { username, password });
  } else {
    r = await api(page, 'POST', '/api/setup', { username, password });
  }
  if (r.status !== 200) throw new Error(`first admin: ${r.status} ${JSON.stringify(r.body)}`);
}

// The first admin, a fresh scan and the fixture game, as every journey starts.
export async function household() {
  const admin = await openBrowser('admin');
  await firstAdmin(admin.page);
  const scan = await api(admin.page, 'POST', '/api/admin/library/scan', {});
  if (scan.status !== 200) throw new Error(`scan: ${scan.status} ${JSON.stringify(scan.body)}`);
  const gameId = await until('the fixture game in the library', async () => {
    const g = await api(admin.page, 'GET', '/api/games');
    return g.status === 200 && g.body.find((x) => x.title === GAME)?.id;
  }, 10_000);
  await until('streaming to be ready', async () => (await api(admin.page, 'GET', '/api/stream/status')).body.ready, 120_000);
  return { admin, gameId };
}

// Starts a stream on the page and shows the PC's screen at once; resolves once frames arrive.
export async function streamNow(page, gameId, opts = {}) {
  const r = await startStream(page, { ...settings, gameId, ...opts });
  if (r.status !== 200) throw new Error(`stream start: ${r.status} ${JSON.stringify(r.body)}`);
  // A game already in front skips the waiting; the status channel then replays only
  // "streaming".
  await until('state waiting or streaming', async () => (await states(page)).some((s) => s === 'waiting|' || s === 'streaming|'), 30_000);
  await sendStatus(page, { cmd: 'show-now' });
  await sawState(page, 'streaming|');
  await framesRise(page, 0, 30, 60_000);
}

// run.sh once more, with its own server and the sound server `sound` (HP_E2E_SOUND), running
// the named test file. Resolves with run.sh's exit status and output. run.sh limits its own
// time and stops everything it started.
export function runWithSound(sound, file) {
  const runSh = new URL('./run.sh', import.meta.url).pathname;
  // The inner run's journeys get less time than the outer test that waits for them.
  const env = { ...process.env, HP_E2E_SOUND: sound, HP_E2E_LIMIT: '150' };
  delete env.NODE_TEST_CONTEXT;  // the inner test runner reports for itself
  return new Promise((resolve, reject) => {
    const p = spawn(runSh, [process.env.HP_BIN, process.env.HP_PROBE, file], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    p.on('error', reject);
    // Its output is complete once it has exited; something it started and failed to stop may
    // still hold the pipe, and run.sh reports that itself.
    p.on('exit', (code, signal) => setTimeout(() => resolve({ code: code ?? signal, out }), 500));
  });
}

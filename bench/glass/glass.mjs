// The measuring side of bench/glass/run.sh (its header explains the method and how to run it).
//
//   node glass.mjs --label NAME --configs 720p60,1080p30 [--ffmpeg-alone] [--codec vp8] --seconds S --out FILE
//     against the server at HP_URL (process HP_PID): one stream per configuration in headless
//     Chromium, each presented frame's painted clock subtracted from the page's own clock;
//     with --codec vp8 the browser offers no H.264, as Firefox without OpenH264 does, so the
//     PC sends VP8;
//     with --ffmpeg-alone, after each stream the server's own FFmpeg command line is run again
//     alone into hp_bench_rtpsink (HP_RTPSINK). One JSON line per measurement is appended to FILE.
//   node glass.mjs --report FILE
//     prints the table of every measurement in FILE.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { createRequire } from 'node:module';
import { decodeRow, since, summary } from './code.mjs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};

if (args.includes('--report')) {
  report(opt('--report'));
  process.exit(0);
}

// playwright-core lives with the browser tests; this script only borrows it.
const require = createRequire(new URL('../../tests/e2e/', import.meta.url));
const { chromium } = require('playwright-core');

const base = process.env.HP_URL;
const hpPid = Number(process.env.HP_PID);
const work = process.env.HP_WORK;
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const sinkBin = process.env.HP_RTPSINK;
const label = opt('--label', 'product');
const configs = opt('--configs', '720p60,1080p30').split(',');
const seconds = Number(opt('--seconds', '20'));
const out = opt('--out');
const alone = args.includes('--ffmpeg-alone');
const codec = opt('--codec', 'h264');
const WARMUP_MS = 3000;

// ---- helpers, as in the browser tests --------------------------------------------------------

async function until(what, pred, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(100);
  }
}

function api(page, method, path, body) {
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

// The player's offer and channels; the video element plays the received stream with its sound,
// as in the player (audio and video are synchronised, which can hold the picture back).
function startStream(page, opts, withoutH264) {
  return page.evaluate(async ({ o, withoutH264 }) => {
    const old = window.hp;
    if (old) old.pc.close();
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle', iceServers: [] });
    const s = { pc, states: [] };
    window.hp = s;
    const media = new MediaStream();
    document.querySelector('video')?.remove();
    const video = document.createElement('video');
    video.autoplay = true;
    video.muted = false;
    document.body.appendChild(video);
    video.srcObject = media;
    s.video = video;
    pc.ontrack = (e) => { media.addTrack(e.track); video.play().catch(() => {}); };
    const vt = pc.addTransceiver('video', { direction: 'recvonly' });
    if (withoutH264) vt.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => !/h264/i.test(c.mimeType)));
    pc.addTransceiver('audio', { direction: 'recvonly' });
    s.input = pc.createDataChannel('input', { ordered: false, maxRetransmits: 0 });
    s.events = pc.createDataChannel('events', { ordered: true });
    s.status = pc.createDataChannel('status', { ordered: true });
    s.status.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (!m.quality) s.states.push(`${m.state}|${m.reason ?? ''}`);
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
  }, { o: opts, withoutH264 });
}

async function stopStream(page) {
  await page.evaluate(() => window.hp?.pc.close());
  await api(page, 'POST', '/api/stream/stop', {});
}

const sawState = (page, want, ms = 30_000) =>
  until(`state ${want}`, () => page.evaluate((w) => window.hp.states.includes(w), want), ms);

// The browser's video figures, with the format it decodes as `mime`.
function inboundVideo(page) {
  return page.evaluate(async () => {
    const stats = await window.hp.pc.getStats();
    let v = null;
    stats.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') v = r; });
    return v && { ...v, mime: stats.get(v.codecId)?.mimeType ?? null };
  });
}

// CPU seconds a process has used so far (0 when it is gone).
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime in clock ticks (USER_HZ)
  } catch {
    return 0;
  }
}

// Bytes waiting in each UDP socket's receive queue, by local port: where a stream backs up.
function udpQueues() {
  const q = new Map();
  for (const line of readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 5) continue;
    const port = parseInt(f[1].split(':')[1], 16);
    q.set(port, Math.max(q.get(port) ?? 0, parseInt(f[4].split(':')[1], 16)));
  }
  return q;
}

// The local UDP ports of a process's sockets (IPv4 and IPv6).
function udpPorts(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const ports = [];
  for (const table of ['/proc/net/udp', '/proc/net/udp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && inodes.has(f[9])) ports.push(parseInt(f[1].split(':').pop(), 16));
    }
  }
  return ports;
}

// The server's running video FFmpeg: its full argument list (and process id), read from /proc.
function serverFFmpeg() {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) !== hpPid) continue;
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      argv.pop();
      if (argv.includes('x11grab')) return Object.assign(argv, { pid: Number(pid) });
    } catch { /* gone meanwhile */ }
  }
  return null;
}

// ---- in the page: read the code of every presented frame ---------------------------------

function installMeter(page) {
  return page.evaluate(({ decodeSrc, sinceSrc }) => {
    const decodeRow = new Function(`return ${decodeSrc}`)();
    const WRAP = 2 ** 24;
    const since = new Function('WRAP', `return ${sinceSrc}`)(WRAP);
    const video = window.hp.video;
    const canvas = document.createElement('canvas');
    canvas.height = 1;
    const g2d = canvas.getContext('2d', { willReadFrequently: true });
    const m = { on: false, presented: [], expected: [], received: [], frames: 0, unreadable: 0, firstPresented: 0, lastPresented: 0,
      readMs: 0, canvasReads: 0 };
    window.meter = m;
    // The luma row through the middle of the code band. A VideoFrame made from the element is
    // the frame this callback is for; copying two rows of its planes is cheap, where drawing
    // the video to a canvas converts the whole picture on the CPU (40 ms a frame here).
    const lumaRow = async (w, h) => {
      const rect = { x: 0, y: 2 * Math.floor(h / 4), width: w - (w % 2), height: 2 };
      const vf = new VideoFrame(video);
      try {
        if (vf.format === 'I420' || vf.format === 'NV12' || vf.format === 'I420A') {
          const buf = new Uint8Array(vf.allocationSize({ rect }));
          const layout = await vf.copyTo(buf, { rect });
          return buf.subarray(layout[0].offset, layout[0].offset + rect.width);
        }
      } finally {
        vf.close();
      }
      if (canvas.width !== w) canvas.width = w;
      g2d.drawImage(video, 0, rect.y, w, 1, 0, 0, w, 1);
      const px = g2d.getImageData(0, 0, w, 1).data;
      const lum = new Float32Array(w);
      for (let x = 0; x < w; x++) lum[x] = 0.299 * px[4 * x] + 0.587 * px[4 * x + 1] + 0.114 * px[4 * x + 2];
      m.canvasReads++;
      return lum;
    };
    const onFrame = async (_now, meta) => {
      const wall = Date.now();
      const perfToWall = wall - performance.now();
      video.requestVideoFrameCallback(onFrame);
      if (!m.on) return;
      const t0 = performance.now();
      m.frames++;
      if (!m.firstPresented) m.firstPresented = meta.presentedFrames;
      m.lastPresented = meta.presentedFrames;
      const v = decodeRow(await lumaRow(meta.width, meta.height), meta.width - (meta.width % 2));
      if (v < 0) m.unreadable++;
      else {
        m.presented.push(since(v, wall));
        m.expected.push(since(v, meta.expectedDisplayTime + perfToWall));
        if (meta.receiveTime) m.received.push(since(v, meta.receiveTime + perfToWall));
      }
      m.readMs += performance.now() - t0;
    };
    video.requestVideoFrameCallback(onFrame);
  }, { decodeSrc: decodeRow.toString(), sinceSrc: since.toString() });
}

// ---- one stream through the server and the browser -----------------------------------------

async function glassRun(page, gameId, cfg) {
  const [, height, fps] = /^(\d+)p(\d+)$/.exec(cfg).map(Number);
  const r = await startStream(page, { gameId, height, fps, bitrate: 0, launch: false, takeOver: true }, codec === 'vp8');
  if (r.status !== 200) throw new Error(`stream start: ${r.status} ${JSON.stringify(r.body)}`);
  await sawState(page, 'waiting|');
  await page.evaluate(() => window.hp.status.send(JSON.stringify({ cmd: 'show-now' })));
  await sawState(page, 'streaming|');
  await until('decoded frames', async () => (await inboundVideo(page))?.framesDecoded > 0, 30_000);
  const argv = await until("the server's FFmpeg", serverFFmpeg, 10_000);
  await installMeter(page);
  await sleep(WARMUP_MS);
  const before = await inboundVideo(page);
  const cpu0 = [cpuSeconds(hpPid), cpuSeconds(argv.pid)];
  const pumpPort = Number(/rtp:\/\/127\.0\.0\.1:(\d+)/.exec(argv.at(-1))?.[1]);
  let pumpQueueMax = 0, otherQueueMax = 0;
  const tap = run('python3', [new URL('./wiretap.py', import.meta.url).pathname, String(seconds), String(pumpPort),
    udpPorts(hpPid).join(',')]);
  await page.evaluate(() => { window.meter.on = true; });
  for (const end = Date.now() + seconds * 1000; Date.now() < end;) {
    for (const [port, bytes] of udpQueues()) {
      if (port === pumpPort) pumpQueueMax = Math.max(pumpQueueMax, bytes);
      else otherQueueMax = Math.max(otherQueueMax, bytes);
    }
    await sleep(50);
  }
  await page.evaluate(() => { window.meter.on = false; });
  const cpu1 = [cpuSeconds(hpPid), cpuSeconds(argv.pid)];
  const after = await inboundVideo(page);
  const m = await page.evaluate(() => window.meter);
  await tap.done;
  let server;
  try { server = JSON.parse(tap.outText); } catch { server = { error: tap.errText.trim().split('\n').pop() || 'no answer' }; }
  await stopStream(page);
  const d = (k) => (after[k] ?? 0) - (before[k] ?? 0);
  // A queue that only grows shows as a later part slower than the earlier.
  const quarter = Math.floor(m.presented.length / 4);
  return {
    argv,
    result: {
      label, cfg, kind: 'glass', seconds, codec: after.mime?.replace(/^video\//, '') ?? null,
      presented: summary(m.presented), expected: summary(m.expected), received: summary(m.received),
      callbacks: m.frames, readMs: m.frames ? m.readMs / m.frames : null, canvasReads: m.canvasReads, unreadable: m.unreadable, missedCallbacks: m.lastPresented - m.firstPresented + 1 - m.frames,
      framesDecoded: d('framesDecoded'), framesReceived: d('framesReceived'), framesDropped: d('framesDropped'),
      packetsLost: d('packetsLost'), size: `${after.frameWidth}x${after.frameHeight}`,
      jitterBufferMs: d('jitterBufferEmittedCount') ? (1000 * d('jitterBufferDelay')) / d('jitterBufferEmittedCount') : null,
      decodeMs: d('framesDecoded') ? (1000 * d('totalDecodeTime')) / d('framesDecoded') : null,
      firstQuarterMedian: summary(m.presented.slice(0, quarter)).median,
      lastQuarterMedian: summary(m.presented.slice(-quarter)).median,
      pumpQueueMax, otherQueueMax, server,
      serverCpu: (100 * (cpu1[0] - cpu0[0])) / seconds, ffmpegCpu: (100 * (cpu1[1] - cpu0[1])) / seconds,
    },
  };
}

// ---- the same FFmpeg command alone, into a kernel-stamping receiver --------------------------

// Everything started here goes when this script does, however it ends.
const children = new Set();
const killChildren = () => { for (const c of children) c.kill('SIGKILL'); };
process.on('exit', killChildren);
for (const [sig, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  process.on(sig, () => {
    killChildren();
    setTimeout(() => process.exit(code), 1000);  // the browser's own handler closes it meanwhile
  });
}

function run(cmd, argv, opts = {}) {
  const p = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.add(p);
  p.on('close', () => children.delete(p));
  p.outText = '';
  p.errText = '';
  p.stdout.on('data', (b) => { p.outText += b; });
  p.stderr.on('data', (b) => { p.errText += b; });
  p.done = new Promise((resolve) => p.on('close', (code, sig) => resolve({ code, sig })));
  return p;
}

async function ffmpegAlone(cfg, argv) {
  const dir = mkdtempSync(join(work, 'alone-'));
  const sink = run(sinkBin, [join(dir, 'cap')]);
  const port = await until('the receiver', () => /port (\d+)/.exec(sink.outText)?.[1], 5_000);
  const ffArgs = argv.slice(1).map((a) => a.replace(/^rtp:\/\/127\.0\.0\.1:\d+/, `rtp://127.0.0.1:${port}`));
  const started = Date.now();
  // Named after the work folder (only the name FFmpeg sees as its own), so run.sh's sweep
  // finds it too.
  const ff = run(argv[0], ffArgs, { argv0: join(work, 'ffmpeg-alone') });
  await sleep(WARMUP_MS);
  const cpu0 = cpuSeconds(ff.pid);
  await sleep(seconds * 1000);
  const ffmpegCpu = (100 * (cpuSeconds(ff.pid) - cpu0)) / seconds;
  ff.kill('SIGTERM');
  const ffEnd = await ff.done;
  sink.kill('SIGTERM');
  const sinkEnd = await sink.done;
  if (sinkEnd.code !== 0) throw new Error(`rtpsink: ${sinkEnd.code} ${sink.errText}`);
  if (ffEnd.code !== 0 && ffEnd.code !== 255 && ffEnd.sig !== 'SIGTERM') throw new Error(`ffmpeg alone: ${ffEnd.code} ${ff.errText}`);

  // One row through the middle of the band, widened to 1920 so the reader sees one width.
  const W = 1920;
  const dec = run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', join(dir, 'cap.h264'), '-vf', `crop=iw:2:0:ih/2,scale=${W}:2`,
    '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'gray', join(dir, 'rows.gray')]);
  const decEnd = await dec.done;
  if (decEnd.code !== 0) throw new Error(`decoding the capture: ${dec.errText}`);
  const rows = readFileSync(join(dir, 'rows.gray'));
  const frames = readFileSync(join(dir, 'cap.frames'), 'utf8').trim().split('\n').map((l) => l.split(' ').map(Number));
  const pictures = rows.length / (2 * W);
  const first = [], last = [];
  let unreadable = 0, counted = 0, lost = 0, shared = 0;
  for (let i = 0; i < Math.min(pictures, frames.length); i++) {
    const [, firstNs, lastNs, , , lostBefore, sharedTs] = frames[i];
    if (firstNs / 1e6 < started + WARMUP_MS) continue;
    counted++;
    lost += lostBefore;
    shared += sharedTs;
    const v = decodeRow(rows.subarray(i * 2 * W, i * 2 * W + W), W);
    if (v < 0) { unreadable++; continue; }
    first.push(since(v, firstNs / 1e6));
    last.push(since(v, lastNs / 1e6));
  }
  return {
    label, cfg, kind: 'ffmpeg', seconds,
    firstPacket: summary(first), lastPacket: summary(last), pictures: counted, unreadable, packetsLost: lost,
    sharedTimestamp: shared, ffmpegCpu, pictureMismatch: pictures - frames.length, ffmpegWarnings: ff.errText.trim().split('\n').slice(-3).join(' | '),
  };
}

// ---- main ------------------------------------------------------------------------------------

function record(r) {
  appendFileSync(out, `${JSON.stringify(r)}\n`);
}

async function main() {
  // The receiver keeps H.264 only.
  if (alone && codec !== 'h264') throw new Error('--ffmpeg-alone measures H.264 only');
  const dir = mkdtempSync(join(work, 'chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
    env: { ...process.env, PULSE_SINK: 'hp_glass_browser' },
  });
  try {
    const page = ctx.pages()[0] ?? (await ctx.newPage());
    await page.goto(`${base}/api/status`);
    let r = await api(page, 'POST', '/api/setup', { username: 'Bench', password: 'correct horse battery' });
    if (r.status !== 200) throw new Error(`setup: ${r.status} ${JSON.stringify(r.body)}`);
    r = await api(page, 'POST', '/api/admin/library/scan', {});
    if (r.status !== 200) throw new Error(`scan: ${r.status} ${JSON.stringify(r.body)}`);
    const gameId = await until('the desk entry in the library', async () => {
      const g = await api(page, 'GET', '/api/games');
      return g.status === 200 && g.body[0]?.id;
    }, 10_000);
    await until('streaming to be ready', async () => (await api(page, 'GET', '/api/stream/status')).body?.ready, 120_000);

    for (const cfg of configs) {
      const { argv, result } = await glassRun(page, gameId, cfg);
      record(result);
      console.log(`${label} ${cfg}: glass-to-glass median ${result.presented.median} ms over ${result.presented.n} frames`);
      if (alone) {
        // Let the server's FFmpeg go before this one starts: the two must not share the CPU.
        await until("the server's FFmpeg to end", () => !serverFFmpeg(), 10_000);
        const a = await ffmpegAlone(cfg, argv);
        a.argv = argv.slice(1).join(' ');
        record(a);
        console.log(`${label} ${cfg}: FFmpeg alone median ${a.firstPacket.median} ms over ${a.firstPacket.n} pictures`);
      }
    }
  } finally {
    await ctx.close().catch(() => {});
  }
}

function report(file) {
  const rows = existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  const f = (x) => (x === null || x === undefined || Number.isNaN(x) ? '-' : typeof x === 'number' ? String(Math.round(x)) : String(x));
  const line = (...c) => console.log(c[0].padEnd(64) + c.slice(1).map((x) => f(x).padStart(8)).join(''));
  console.log('\nmilliseconds');
  line('', 'median', 'p90', 'p99', 'frames');
  for (const r of rows) {
    const name = `${r.cfg}${r.label === 'product' ? '' : ` (${r.label})`}`;
    if (r.kind === 'glass') {
      line(`${name} clock → presented in the browser`, r.presented.median, r.presented.p90, r.presented.p99, r.presented.n);
      line(`${name} clock → received by the browser`, r.received.median, r.received.p90, r.received.p99, r.received.n);
      if (r.server && !r.server.error) line(`${name} into the pump → out of the server`, r.server.median, r.server.p90, r.server.p99, r.server.paired);
    } else {
      line(`${name} clock → first RTP packet, FFmpeg alone`, r.firstPacket.median, r.firstPacket.p90, r.firstPacket.p99, r.firstPacket.n);
      line(`${name} clock → last RTP packet, FFmpeg alone`, r.lastPacket.median, r.lastPacket.p90, r.lastPacket.p99, r.lastPacket.n);
    }
  }
  sideBySide(rows, f);
  console.log('\ndetails');
  for (const r of rows) {
    if (r.kind === 'glass') {
      console.log(`  ${r.cfg} ${r.label}: ${r.codec ?? '-'} ${r.size}, ${r.seconds} s: decoded ${r.framesDecoded}, received ${r.framesReceived}, ` +
        `dropped ${r.framesDropped}, packets lost ${r.packetsLost}; frame callbacks ${r.callbacks} (missed ${r.missedCallbacks}), ` +
        `reading ${r.readMs?.toFixed(1) ?? '-'} ms each${r.canvasReads ? ` (${r.canvasReads} through a canvas)` : ''}, unreadable ${r.unreadable}; expected display median ${f(r.expected.median)} ms; ` +
        `jitter buffer ${f(r.jitterBufferMs)} ms/frame, decode ${r.decodeMs?.toFixed(1) ?? '-'} ms/frame; ` +
        `median of the first and last quarter ${f(r.firstQuarterMedian)} and ${f(r.lastQuarterMedian)} ms; ` +
        `CPU: server ${f(r.serverCpu)} %, its FFmpeg ${f(r.ffmpegCpu)} %; most bytes waiting in the pump's socket ` +
        `${f(r.pumpQueueMax)}, in any other UDP socket ${f(r.otherQueueMax)}; ` +
        (r.server?.error ? `server hold not measured: ${r.server.error}` : `frames into the pump ${r.server?.framesIn}, out to the browser ${r.server?.framesOut}`));
    } else {
      console.log(`  ${r.cfg} ${r.label} FFmpeg alone: ${r.pictures} pictures in ${r.seconds} s, unreadable ${r.unreadable}, ` +
        `packets lost ${r.packetsLost}, pictures sharing the previous one's RTP timestamp ${r.sharedTimestamp}, ` +
        `FFmpeg CPU ${f(r.ffmpegCpu)} %` +
        `${r.pictureMismatch ? `, decoded minus received pictures ${r.pictureMismatch}` : ''}`);
      console.log(`    ffmpeg ${r.argv}`);
    }
  }
}

// H.264 beside VP8 (the format browsers without H.264 get) for each configuration: clock to
// presented in the browser, and the CPU of the FFmpeg that encodes, in % of one core.
function sideBySide(rows, f) {
  const glass = rows.filter((r) => r.kind === 'glass' && r.codec && (r.label === 'product' || r.label === 'vp8'));
  const codecs = [...new Set(glass.map((r) => r.codec))].sort();
  if (codecs.length < 2) return;
  console.log('\nvideo formats side by side: clock → presented (ms), the encoder\'s FFmpeg CPU (% of one core)');
  console.log(''.padEnd(12) + codecs.map((c) => `${c} median`.padStart(14) + 'p90'.padStart(8) + 'CPU'.padStart(8)).join(''));
  for (const cfg of [...new Set(glass.map((r) => r.cfg))]) {
    const cells = codecs.map((c) => {
      const r = glass.find((x) => x.cfg === cfg && x.codec === c);
      return f(r?.presented.median).padStart(14) + f(r?.presented.p90).padStart(8) + f(r?.ffmpegCpu).padStart(8);
    });
    console.log(cfg.padEnd(12) + cells.join(''));
  }
}

main().catch((e) => {
  console.error(`glass: ${e.stack ?? e}`);
  process.exit(1);
});

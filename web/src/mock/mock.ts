// Development-only stand-in for the PC, so screens can be looked at without a server.
// Built in only when VITE_MOCK=1; the production bundle never contains it.

const q = new URLSearchParams(location.search);
const scene = q.get('scene') ?? '';
if (q.get('as')) sessionStorage.setItem('mock.as', q.get('as')!);
const signedAs = () => sessionStorage.getItem('mock.as') ?? '';

const never = '0001-01-01T00:00:00Z';
const users = [
  { id: 1, username: 'Alex', role: 'admin', color: '#7C9CFF' },
  { id: 2, username: 'Sam', role: 'member', color: '#F6C177' },
  { id: 3, username: 'Mia', role: 'restricted', color: '#F47FB5' },
  { id: 4, username: 'Leo', role: 'restricted', color: '#7BD88F' },
];

function art(title: string, w: number, h: number, hue: number): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" width="${w}" height="${h}">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,55%)"/><stop offset="1" stop-color="hsl(${(hue + 60) % 360},60%,18%)"/></linearGradient></defs>
<rect width="100%" height="100%" fill="url(#g)"/>
<circle cx="${w * 0.75}" cy="${h * 0.3}" r="${Math.min(w, h) * 0.35}" fill="hsla(${(hue + 180) % 360},80%,70%,.25)"/>
<path d="M0 ${h * 0.8} Q ${w * 0.4} ${h * 0.55} ${w} ${h * 0.75} L ${w} ${h} L 0 ${h} Z" fill="rgba(0,0,0,.35)"/>
<text x="${w * 0.08}" y="${h * 0.9}" font-family="sans-serif" font-weight="800" font-size="${Math.min(w, h) * 0.11}" fill="#fff">${title}</text></svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

const titles = ['Starfall Odyssey', 'Kart Kingdom', 'Hollow Lantern', 'Pixel Farm', 'Neon Drift', 'Tiny Tactics',
  'Ocean Deep', 'Castle Builders', 'Skyward Bound', 'Robo Rally', 'Frost Peak', 'Mystery Manor', 'Desert Run', 'Garden Gnomes'];
const games = titles.map((title, i) => {
  const hue = (i * 47) % 360;
  const hasArt = i % 5 !== 3;
  return {
    id: i + 1, store: ['steam', 'epic', 'gog'][i % 3], storeId: String(1000 + i), title, sizeBytes: (i + 3) * 3.7e9,
    hidden: i === 13, addedAt: new Date(Date.now() - i * 86400e3 * 3).toISOString(),
    lastPlayed: i % 4 === 0 ? new Date(Date.now() - i * 3600e3).toISOString() : never,
    launchVia: ['Steam', 'Epic Games Launcher', 'GOG Galaxy'][i % 3],
    meta: i % 2 === 0 ? {
      description: `${title} is a game about exploring a world full of secrets, friends and surprises. Play alone or together on the couch.`,
      developer: 'Lantern Works', publisher: 'Hearth Games', released: String(2015 + (i % 9)), genres: ['Adventure', 'Family', 'Co-op'].slice(0, 1 + (i % 3)),
    } : {},
    art: hasArt ? { cover: art(title, 600, 900, hue), wide: art(title, 920, 430, hue), hero: art(title, 1920, 620, hue) } : {},
  };
});
const collections = [
  { id: 1, name: 'Family night', gameIds: [2, 4, 6, 8, 10] },
  { id: 2, name: 'For the kids', gameIds: [4, 6, 12] },
];

const me = () => {
  const u = users.find((x) => x.username.toLowerCase() === signedAs()) ?? null;
  return u && { user: u, prefs: JSON.parse(sessionStorage.getItem('mock.prefs') ?? 'null') ?? { theme: 'dark', accent: '#7C9CFF', tile: q.get('tile') ?? 'portrait', density: 'comfortable', radius: 'round', gradientA: '', gradientB: '', gradientMid: '', gradientAngle: 0, hideTitles: false, shelves: null, customCss: '' } };
};

const json = (status: number, body?: unknown) => new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

async function route(method: string, path: string, body: any): Promise<Response> {
  const m = me();
  const key = `${method} ${path.replace(/\d+/g, ':id')}`;
  if (scene === 'offline') throw new TypeError('Failed to fetch');
  switch (key) {
    case 'GET /api/status': return json(200, { needsSetup: scene === 'setup' && !sessionStorage.getItem('mock.setupDone'), serverName: 'Living Room PC', version: '1.0.0', ...(scene === 'setup' ? { setupCodeRequired: true } : {}) });
    case 'GET /api/profiles': return json(200, users.map((u) => ({ ...u, ...(u.role === 'restricted' && u.id === 3 ? { pin: true } : {}) })));
    case 'POST /api/login':
      if (body.password !== 'pw') return json(401, { error: 'wrong username or password' });
      sessionStorage.setItem('mock.as', body.username.toLowerCase()); return json(200, users[0]);
    case 'POST /api/login/pin':
      if (body.pin !== '1234') return json(401, { error: 'wrong PIN' });
      sessionStorage.setItem('mock.as', body.username.toLowerCase()); return json(200, users[2]);
    case 'POST /api/setup': sessionStorage.setItem('mock.setupDone', '1'); sessionStorage.setItem('mock.as', 'alex'); return json(200, users[0]);
    case 'POST /api/logout': sessionStorage.removeItem('mock.as'); return new Response(null, { status: 204 });
    case 'GET /api/invites/:id': return json(200, { role: 'member', serverName: 'Living Room PC' });
  }
  if (!m) return json(401, { error: 'sign in first' });
  const visible = m.user.role === 'restricted' ? games.filter((g) => collections[1].gameIds.includes(g.id)) : games.filter((g) => !g.hidden || path.includes('hidden=1'));
  switch (key) {
    case 'GET /api/me': return json(200, m);
    case 'POST /api/me/heartbeat': return new Response(null, { status: 204 });
    case 'PUT /api/me/prefs': sessionStorage.setItem('mock.prefs', JSON.stringify(body)); return json(200, body);
    case 'GET /api/games': case 'GET /api/games?hidden=:id': return json(200, visible);
    case 'GET /api/games/:id': { const g = games.find((x) => x.id === Number(path.split('/')[3])); return g ? json(200, g) : json(404, { error: 'game not found' }); }
    case 'GET /api/collections': return json(200, m.user.role === 'restricted' ? [collections[1]] : collections);
    case 'GET /api/library/status': return json(200, { scanning: false, lastScan: new Date(Date.now() - 120e3).toISOString(), stores: {}, counts: { steam: 5, epic: 5, gog: 4 }, total: 14, hidden: 1, artPending: 0, metaPending: 0 });
    case 'POST /api/admin/library/scan': return json(200, { added: 0, total: 14, stores: {} });
    case 'GET /api/me/sessions': return json(200, [
      { id: 1, device: 'Chrome on Linux', createdAt: new Date(Date.now() - 5 * 86400e3).toISOString(), lastSeen: new Date().toISOString(), current: true },
      { id: 2, device: 'Safari on iPhone', createdAt: new Date(Date.now() - 9 * 86400e3).toISOString(), lastSeen: new Date(Date.now() - 7200e3).toISOString(), current: false },
    ]);
    case 'GET /api/admin/users': return json(200, users);
    case 'POST /api/admin/invites': return json(201, { path: '/join/Qm9vZ2llV29vZ2llQm9vZ2llV29vZ2llQm9vZ2ll', role: body.role, expiresAt: new Date(Date.now() + 7 * 86400e3).toISOString() });
    case 'GET /api/admin/limits': return json(200, { collections: collections.map(({ id, name }) => ({ id, name })), people: [
      { userId: 3, allowedCollections: [2], dailyMinutes: 90, hasPin: true, usedSeconds: 2520 },
      { userId: 4, allowedCollections: [], dailyMinutes: 0, hasPin: false, usedSeconds: 0 },
    ] });
    case 'GET /api/admin/devices': return json(200, { devices: [{ id: 1, name: 'Living-room TV', createdAt: new Date(Date.now() - 30 * 86400e3).toISOString() }], thisDevice: false });
    case 'POST /api/admin/stream/ffmpeg': sessionStorage.setItem('mock.dl', String(Date.now())); return route('GET', '/api/stream/status', {});
    case 'GET /api/stream/status': if (sessionStorage.getItem('mock.dl')) {
      const done = Math.min(110e6, (Date.now() - Number(sessionStorage.getItem('mock.dl'))) * 20e3);
      return json(200, { ready: false, reason: 'ffmpeg', message: 'Streaming needs FFmpeg, a free video tool (about 110 MB). An admin can download it in one click.', controllerDriver: false, ffmpegDownload: { active: true, done, total: 110e6 }, driverDownload: { active: false, done: 0, total: 0 }, active: null });
    }
    return json(200, { ready: scene !== 'notready', reason: scene === 'notready' ? 'ffmpeg' : undefined, message: scene === 'notready' ? 'Streaming needs FFmpeg, a free video tool (about 110 MB). An admin can download it in one click.' : undefined, encoder: { name: 'libx264', label: 'Software (x264)', hardware: false }, controllerDriver: true, ffmpegDownload: { active: false, done: 0, total: 0 }, driverDownload: { active: false, done: 0, total: 0 }, active: null });
    case 'POST /api/stream/start':
      if (scene === 'busy') return json(409, { error: 'Sam is playing Kart Kingdom on Chrome on Android', active: { userId: 2, user: 'Sam', gameId: 2, game: 'Kart Kingdom', device: 'Chrome on Android', since: new Date().toISOString() }, canTakeOver: m.user.role === 'admin' });
      if (scene === 'notready') return json(503, { error: "streaming isn't ready on this PC yet" });
      return json(200, { sdp: await fakePC(body.sdp) });
    case 'POST /api/stream/stop': return new Response(null, { status: 204 });
  }
  if (method !== 'GET') return json(method === 'POST' && path === '/api/admin/devices' ? 201 : 204, method === 'POST' ? {} : undefined);
  return json(404, { error: 'no such API endpoint' });
}

// A second peer in this page plays the PC: it answers the offer and sends a drawn picture.
async function fakePC(offer: string): Promise<string> {
  const pc = new RTCPeerConnection();
  const canvas = document.createElement('canvas');
  canvas.width = 1280; canvas.height = 720;
  const g = canvas.getContext('2d')!;
  let t = 0;
  const draw = () => {
    t++;
    const grd = g.createLinearGradient(0, 0, 1280, 720);
    grd.addColorStop(0, `hsl(${(t / 2) % 360},60%,35%)`); grd.addColorStop(1, '#0b0e13');
    g.fillStyle = grd; g.fillRect(0, 0, 1280, 720);
    g.fillStyle = 'rgba(255,255,255,.9)'; g.font = 'bold 64px sans-serif'; g.fillText('Game picture', 80, 640);
    g.beginPath(); g.arc(640 + Math.sin(t / 20) * 300, 330, 60, 0, 7); g.fill();
  };
  window.setInterval(draw, 33);
  draw();
  const stream = canvas.captureStream(30);
  const w = window as unknown as { mockInput: Array<[string, number[]]>; mockStatus: string[] };
  w.mockInput ??= [];
  w.mockStatus ??= [];
  pc.ondatachannel = (e) => {
    if (e.channel.label !== 'status') {
      e.channel.binaryType = 'arraybuffer';
      e.channel.onmessage = (m) => w.mockInput.push([e.channel.label, Array.from(new Uint8Array(m.data as ArrayBuffer))]);
    } else {
      e.channel.onmessage = (m) => {
        w.mockStatus.push(String(m.data));
        if (String(m.data).includes('show-now')) e.channel.send(JSON.stringify({ state: 'streaming', reason: '' }));
      };
      e.channel.onopen = () => {
        e.channel.send(JSON.stringify({ state: 'waiting', reason: '' }));
        window.setTimeout(() => e.channel.send(JSON.stringify({ state: 'streaming', reason: '' })), Number(q.get('wait') ?? 800));
      };
    }
  };
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  const [vt] = pc.getTransceivers();
  vt.sender.replaceTrack(stream.getVideoTracks()[0]);
  vt.direction = 'sendonly';
  const ans = await pc.createAnswer();
  await pc.setLocalDescription(ans);
  await new Promise<void>((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); }; window.setTimeout(r, 2000); });
  return pc.localDescription!.sdp;
}

const realFetch = window.fetch.bind(window);
window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url, location.href);
  if (!url.pathname.startsWith('/api/')) return realFetch(input, init);
  await new Promise((r) => setTimeout(r, 60));
  const body = typeof init?.body === 'string' ? JSON.parse(init.body) : {};
  return route(init?.method ?? 'GET', url.pathname + url.search, body);
};
export {};

// The browser app's journeys through its own screens, against the server run.sh started on an
// empty data folder with a fixture Steam library ("Probe Quest"): first-run setup from the PC,
// sign-in from a profile tile, the library, a game page and a stream; an invite for a second
// person; a restricted profile with a PIN on a trusted device. The journeys share one server and
// build on each other, so they run in order; what one needs from an earlier one it makes through
// the API when that one failed, and after each the server is put back as it was (no stream, the
// game's own title and pictures), so one failure stays one failure. Screenshots of the main
// screens go to artifacts/.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';

// These journeys start at the PC itself (its first-run setup needs no code there), so their
// browser runs on the PC's side of the test LAN and reaches the server over the PC's loopback.
const base = process.env.HP_PC_URL ?? process.env.HP_URL;
const work = process.env.HP_WORK;
const logPath = process.env.HP_LOG;
const chromiumPath = process.env.HP_PC_CHROMIUM ?? process.env.CHROMIUM ?? '/usr/bin/chromium';
if (!base || !work) {
  console.log('skipped: run through run.sh, which starts the server and sets HP_URL and HP_WORK');
  process.exit(77);
}
const { chromium } = await import('playwright-core');
// The log, waiting and in-page requests are the stream tests' helpers.
const { api, serverLog, settlesWithin, until } = await import('./streamlib.mjs');

const GAME = 'Probe Quest';
const OTHER_GAME = 'Probe Quest Tactics';
const ADMIN = { username: 'Alex', password: 'correct horse battery' };
const MEMBER = { username: 'Sam', password: 'staple gun orbit' };
const CHILD = { username: 'Robin', password: 'purple kite harbour', pin: '2468' };
const shots = new URL('./artifacts/', import.meta.url).pathname;
mkdirSync(shots, { recursive: true });

// ---- helpers ------------------------------------------------------------------------------

let browser;
// Every page of every context reports its uncaught errors here, by journey.
const pageErrors = [];
async function newContext(opts = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...opts });
  ctx.on('page', (p) => p.on('pageerror', (e) => pageErrors.push(`${p.url()}: ${e.message}`)));
  return ctx;
}
function assertNoPageErrors() {
  const errs = pageErrors.splice(0);
  assert.deepEqual(errs, [], 'no uncaught errors in the pages');
}

async function shot(page, name, { fullPage = false } = {}) {
  // Let transitions and late images settle, so the picture is what a person sees.
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage });
}

const tile = (page, name) => page.locator('button.profile', { has: page.locator('.profile-name', { hasText: new RegExp(`^${name}$`) }) });

async function signInWithPassword(page, who) {
  await tile(page, who.username).click();
  await page.getByLabel('Password').fill(who.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.topbar .me-name').filter({ hasText: who.username }).waitFor();
}

async function signOut(page) {
  await page.locator('.topbar').getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: "Who's playing?" }).waitFor();
}

// A game shows on every shelf it belongs to (a collection's and "All games"): the first will do.
const gameTile = (page, title) => page.locator(`a.tile[aria-label="${title}"]`).first();
const gameTiles = (page) => page.locator('a.tile').evaluateAll((as) => [...new Set(as.map((a) => a.getAttribute('aria-label')))].sort());

// The fixture's Steam stand-in starts the game, which goes full screen at once, so the PC never
// needs "show now". For the player's waiting screen it is swapped for one that only notes the
// link it was asked to open, like a store client still updating the game.
const steamLink = join(work, 'bin', 'steam-link');
const launches = join(work, 'launches.txt');
function holdLaunches() {
  if (!existsSync(`${steamLink}.game`)) copyFileSync(steamLink, `${steamLink}.game`);
  writeFileSync(steamLink, `#!/bin/sh\necho "$1" >>"${launches}"\n`, { mode: 0o755 });
}
function releaseLaunches() {
  if (existsSync(`${steamLink}.game`)) copyFileSync(`${steamLink}.game`, steamLink);
}

const decodedFrames = (page) => page.evaluate(() => document.querySelector('.player video')?.getVideoPlaybackQuality().totalVideoFrames ?? 0);

// From the game page: Play, the waiting screen, "show now", moving pictures. Leaves the player
// playing.
async function playUntilPictures(page, t) {
  const mark = serverLog().length;
  await page.getByRole('button', { name: 'Play' }).click();
  await page.waitForURL(/\/play\/\d+$/);
  await page.getByText('Waiting for the game to fill the screen…').waitFor({ timeout: 30_000 });
  assert.equal(await page.locator('.player.is-playing').count(), 0, 'nothing plays while the PC waits');
  // The button comes after a few seconds of waiting, not at once.
  assert.equal(await page.getByRole('button', { name: 'Show the screen now' }).count(), 0);
  await page.getByRole('button', { name: 'Show the screen now' }).click({ timeout: 15_000 });
  await page.locator('.player.is-playing').waitFor({ timeout: 30_000 });
  const first = await until('the first decoded frames', async () => {
    const n = await decodedFrames(page);
    return n > 0 && n;
  }, 30_000);
  // Pictures keep coming: many more frames, however slowly a loaded machine decodes them.
  const later = await until(`decoded frames to rise past ${first + 30}`, async () => {
    const n = await decodedFrames(page);
    return n >= first + 30 && n;
  }, 30_000);
  const size = await page.evaluate(() => { const v = document.querySelector('.player video'); return [v.videoWidth, v.videoHeight]; });
  assert.ok(size[0] > 0 && size[1] > 0, `the video has a picture size (${size})`);
  // The whole picture is on the screen: the video's box is the window, nothing cut off.
  const box = await page.evaluate(() => {
    const r = document.querySelector('.player video').getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, W: innerWidth, H: innerHeight };
  });
  assert.deepEqual([box.x, box.y, box.w, box.h], [0, 0, box.W, box.H], 'the video fills the window exactly');
  assert.ok(serverLog().slice(mark).some((l) => l.includes("showing the PC's screen before the game is full screen")));
  t.diagnostic(`player: ${later} frames decoded at ${size[0]}x${size[1]}`);
}

// Stops from the player's bar, or on a touch screen from the stream menu, as a person would.
async function stopPlaying(page, { touch = false } = {}) {
  const mark = serverLog().length;
  const stops = [];
  const onRequest = (req) => { if (req.url().endsWith('/api/stream/stop')) stops.push(req.method()); };
  page.on('request', onRequest);
  if (touch) {
    await page.getByRole('button', { name: 'Stream menu' }).tap();
    await page.getByRole('dialog', { name: 'Stream menu' }).getByRole('button', { name: 'Stop playing' }).tap();
  } else {
    // The bar hides itself while playing; moving the mouse brings it back.
    await page.mouse.move(200, 200);
    await page.mouse.move(260, 240);
    await page.getByRole('button', { name: 'Stop and go back' }).click();
  }
  await page.waitForURL(/\/games\/\d+$/);
  await until('the stream to end on the PC', () => serverLog().slice(mark).some((l) => l.includes('msg="stream ended"')), 10_000)
    .catch((e) => { throw new Error(`${e.message}; log from line ${mark + 1}:\n${serverLog().slice(mark).join('\n')}`); });
  // The PC lets go of the stream once its encoder and connection have wound down.
  await until('no stream left running', async () => (await api(page, 'GET', '/api/stream/status')).body.active === null, 10_000);
  page.off('request', onRequest);
  // Leaving the player tells the PC once, however many ways the page notices it is leaving.
  assert.deepEqual(stops, ['POST']);
}

// ---- what the journeys need from each other, made through the API when missing ------------

// A context signed in as `who` through the API.
async function signedIn(who) {
  const ctx = await newContext();
  const page = await ctx.newPage();
  await page.goto(`${base}/api/status`);
  const r = await api(page, 'POST', '/api/login', { username: who.username, password: who.password });
  if (r.status !== 200) throw new Error(`sign-in of ${who.username}: ${r.status} ${JSON.stringify(r.body)}`);
  return { ctx, page };
}
async function profiles(page) {
  const r = await api(page, 'GET', '/api/profiles');
  return (Array.isArray(r.body) ? r.body : r.body?.profiles ?? []).map((p) => p.username);
}
// The first admin; the PC itself needs no setup code.
async function ensureAdmin() {
  const ctx = await newContext();
  try {
    const page = await ctx.newPage();
    await page.goto(`${base}/api/status`);
    if ((await profiles(page)).includes(ADMIN.username)) return;
    const r = await api(page, 'POST', '/api/setup', { username: ADMIN.username, password: ADMIN.password });
    if (r.status !== 200) throw new Error(`setup: ${r.status} ${JSON.stringify(r.body)}`);
  } finally {
    await ctx.close();
  }
}
// An admin session of the tests' own, to look at and put back the server between journeys.
let keeper;
async function keeperPage() {
  if (!keeper) {
    await ensureAdmin();
    keeper = await signedIn(ADMIN);
  }
  return keeper.page;
}
async function adminContext() {
  if (!admin) {
    await ensureAdmin();
    admin = (await signedIn(ADMIN)).ctx;
  }
  return admin;
}
async function ensureMember() {
  const page = await keeperPage();
  if ((await profiles(page)).includes(MEMBER.username)) return;
  const inv = await api(page, 'POST', '/api/admin/invites', { role: 'member' });
  if (inv.status !== 201) throw new Error(`invite: ${inv.status} ${JSON.stringify(inv.body)}`);
  const ctx = await newContext();
  try {
    const p = await ctx.newPage();
    await p.goto(`${base}/api/status`);
    const r = await api(p, 'POST', `/api/invites/${inv.body.path.split('/').pop()}/accept`,
      { username: MEMBER.username, password: MEMBER.password });
    if (r.status !== 200 && r.status !== 201) throw new Error(`join: ${r.status} ${JSON.stringify(r.body)}`);
  } finally {
    await ctx.close();
  }
}
async function fixtureGameId() {
  if (gameId) return gameId;
  const page = await keeperPage();
  gameId = await until('the fixture game in the library', async () => {
    const g = await api(page, 'GET', '/api/games');
    return g.status === 200 && g.body.find((x) => x.title === GAME || x.title === 'Quest of Probes')?.id;
  }, 30_000);
  return gameId;
}

// Puts the server back as the next journey expects it: no stream, and the fixture game with the
// store's title and cover.
async function tidyUp() {
  releaseLaunches();
  const page = await keeperPage();
  if ((await api(page, 'GET', '/api/stream/status')).body?.active) {
    await api(page, 'POST', '/api/stream/stop');
    await until('the stream to stop', async () => (await api(page, 'GET', '/api/stream/status')).body?.active === null, 15_000);
  }
  const id = await fixtureGameId();
  const own = (await api(page, 'GET', `/api/admin/games/${id}/overrides`)).body;
  if (own?.title) await api(page, 'PUT', `/api/admin/games/${id}/title`, { title: '' });
  for (const kind of own?.art ?? []) await api(page, 'DELETE', `/api/admin/games/${id}/art/${kind}`);
}
afterEach(tidyUp);

before(async () => {
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
    env: { ...process.env, PULSE_SINK: 'hp_e2e_browser' },
  });
});

after(async () => {
  releaseLaunches();
  // A browser that does not close is killed, so it can never keep the test runner alive.
  if (!(await settlesWithin(browser?.close(), 10_000))) {
    console.log('the browser did not close within 10 s; killing it');
    try { process.kill(-browser.process().pid, 'SIGKILL'); } catch { browser.process()?.kill('SIGKILL'); }
  }
  // Beside the screenshots, the PC's side of the same run (run.sh removes its work folder).
  if (existsSync(logPath)) copyFileSync(logPath, join(shots, 'hearthplay.log'));
});

// ---- the journeys -------------------------------------------------------------------------

let admin;  // the admin's browser, kept across journeys: it becomes the trusted device
let gameId;

test('setup from the PC, sign-in from the profile tile, library, game page, a stream', { timeout: 180_000 }, async (t) => {
  admin = await newContext();
  const page = await admin.newPage();
  await page.goto(base);

  // The PC itself is never asked for the setup code.
  await page.waitForURL(/\/setup$/);
  await page.getByRole('button', { name: 'Create account' }).waitFor();
  assert.equal(await page.getByLabel('Setup code').count(), 0);
  await page.getByLabel('Your name').fill(ADMIN.username);
  await page.getByLabel('Password').fill(ADMIN.password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Library' }).waitFor();
  await page.locator('.topbar .me-name').filter({ hasText: ADMIN.username }).waitFor();

  await signOut(page);
  await tile(page, ADMIN.username).waitFor();
  await shot(page, 'signin');
  await signInWithPassword(page, ADMIN);

  // The PC can't reach the stores' image hosts here; the pictures come from Steam's own cache
  // in the fixture, fitted and stored by the PC, and served to the browser.
  // One shelf so far (no collections): exactly one tile.
  const only = page.locator(`a.tile[aria-label="${GAME}"]`);
  await only.waitFor({ timeout: 30_000 });
  const game = await until('the fixture game with its pictures', async () => {
    const g = (await api(page, 'GET', '/api/games')).body.find((x) => x.title === GAME);
    return g && g.art.cover && g.art.wide && g.art.hero && g.art.logo ? g : null;
  }, 30_000);
  gameId = game.id;
  await page.reload();
  await page.getByRole('heading', { name: 'Library' }).waitFor();
  const loaded = async (img) => {
    await img.waitFor();
    return img.evaluate((el) => el.complete && el.naturalWidth > 0 ? [el.naturalWidth, el.naturalHeight] : null);
  };
  assert.deepEqual(await until('the cover on the tile', () => loaded(only.locator('img')), 10_000), [600, 900]);
  assert.equal(await only.locator('.art-ph').count(), 0);
  assert.equal((await only.locator('.tile-title').innerText()).trim(), GAME);
  await shot(page, 'library');

  await only.click();
  await page.waitForURL(new RegExp(`/games/${gameId}$`));
  // The logo stands in for the title, and still names the page.
  await page.getByRole('heading', { name: GAME }).waitFor();
  assert.ok(await until('the cover on the game page', () => loaded(page.locator('.game-cover img')), 10_000));
  // The logo had empty borders, which the PC trimmed away.
  assert.deepEqual(await until('the logo', () => loaded(page.locator('img.game-logo')), 10_000), [560, 120]);
  await shot(page, 'game');

  // The admin gives the game a title and a cover of their own, then goes back to the store's.
  const customise = page.getByRole('dialog', { name: /^Customise / });
  await page.getByRole('button', { name: 'Customise' }).click();
  await customise.getByLabel('Title').fill('Quest of Probes');
  await customise.getByRole('button', { name: 'Save title' }).click();
  await page.getByText('Title changed.').waitFor();
  await page.getByRole('heading', { name: 'Quest of Probes', exact: true }).waitFor();
  const ownCover = join(work, 'own-cover.png');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x2a9d8f:s=300x450',
    '-frames:v', '1', ownCover]);
  const before = game.art.cover;
  await customise.getByLabel('Upload a cover').setInputFiles(ownCover);
  await page.getByText('Picture changed.').waitFor();
  await customise.getByText('Your picture').waitFor();
  const changed = (await api(page, 'GET', `/api/games/${gameId}`)).body;
  assert.notEqual(changed.art.cover, before, 'a new picture gets a new address');
  assert.equal(changed.title, 'Quest of Probes');
  assert.deepEqual(await until('the own cover', () => loaded(page.locator('.game-cover img')).then((s) => s?.[0] === 300 ? s : null), 10_000), [300, 450]);
  await customise.getByRole('button', { name: "Use the store's" }).click();
  await page.getByText("The store's picture is back.").waitFor();
  // The dialog shows the store's picture again once it has re-read the game's overrides.
  await customise.getByText('Your picture').waitFor({ state: 'detached' });
  await customise.getByLabel('Title').fill('');
  await customise.getByRole('button', { name: 'Save title' }).click();
  await page.getByText("The store's title is back.").waitFor();
  await customise.getByRole('button', { name: 'Done' }).click();
  await page.getByRole('heading', { name: GAME, exact: true }).waitFor();
  assert.deepEqual(await until('the store cover again', () => loaded(page.locator('.game-cover img')).then((s) => s?.[0] === 600 ? s : null), 10_000), [600, 900]);

  holdLaunches();
  try {
    await playUntilPictures(page, t);
    // With the player's bar showing, as after a mouse movement.
    await page.mouse.move(400, 300);
    await page.mouse.move(420, 320);
    await page.locator('.player.controls-on').waitFor();
    await shot(page, 'player');
  } finally {
    releaseLaunches();
  }
  // Play asked the PC to start the game through its store.
  assert.equal(readFileSync(launches, 'utf8').trim(), 'steam://rungameid/4242');
  await stopPlaying(page);
  assertNoPageErrors();
});

test('an invite link from the People page brings a second person in, signed in', { timeout: 90_000 }, async () => {
  const page = await (await adminContext()).newPage();
  await admin.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.goto(`${base}/people`);
  await page.getByRole('heading', { name: 'People' }).waitFor();
  await page.getByRole('button', { name: 'Invite someone' }).click();
  const dialog = page.getByRole('dialog', { name: 'Invite someone' });
  await dialog.getByRole('radio', { name: 'Member' }).click();
  await dialog.getByRole('button', { name: 'Make invite link' }).click();
  const link = await dialog.locator('#invite-link').inputValue();
  assert.match(link, new RegExp(`^${base}/join/[A-Za-z0-9_-]{43}$`));
  await dialog.getByRole('button', { name: 'Copy' }).click();
  await dialog.getByRole('button', { name: 'Copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await shot(page, 'people');
  await dialog.getByRole('button', { name: 'Done' }).click();

  // The second person, on their own device.
  const phone = await newContext();
  try {
    const p2 = await phone.newPage();
    await p2.goto(link);
    await p2.getByRole('heading', { name: /^Join / }).waitFor();
    await p2.getByText("You've been invited as a member.").waitFor();
    await p2.getByLabel('Your name').fill(MEMBER.username);
    await p2.getByLabel('Password').fill(MEMBER.password);
    await p2.getByRole('button', { name: 'Join' }).click();
    await p2.getByRole('heading', { name: 'Library' }).waitFor();
    await p2.locator('.topbar .me-name').filter({ hasText: MEMBER.username }).waitFor();
    const me = await api(p2, 'GET', '/api/me');
    assert.equal(me.body.user.role, 'member');
    // Members play every game and manage nobody.
    await gameTile(p2, GAME).waitFor();
    assert.equal(await p2.locator('.topbar .nav-link', { hasText: 'People' }).count(), 0);

    // The link worked once.
    const again = await api(p2, 'GET', new URL(link).pathname.replace('/join/', '/api/invites/'));
    assert.equal(again.status, 410);
  } finally {
    await phone.close();
  }

  await page.reload();
  await page.locator('.list li', { hasText: MEMBER.username }).getByText('Member').waitFor();
  await page.close();
  assertNoPageErrors();
});

test('a restricted profile signs in with a PIN on a trusted device and sees only its games', { timeout: 120_000 }, async () => {
  await ensureMember();
  await fixtureGameId();
  const page = await (await adminContext()).newPage();

  // A second game is installed, so that "only the allowed games" means something.
  const apps = join(work, 'steam', 'steamapps');
  mkdirSync(join(apps, 'common', 'ProbeQuestTactics'), { recursive: true });
  writeFileSync(join(apps, 'appmanifest_4243.acf'),
    `"AppState"\n{\n\t"appid"\t\t"4243"\n\t"name"\t\t"${OTHER_GAME}"\n\t"StateFlags"\t\t"4"\n\t"installdir"\t\t"ProbeQuestTactics"\n\t"SizeOnDisk"\t\t"2048"\n}\n`);
  await page.goto(base);
  await page.getByRole('button', { name: 'Rescan' }).click();
  await gameTile(page, OTHER_GAME).waitFor({ timeout: 30_000 });

  // The child joins through a child-profile invite, on the family's shared device.
  await page.goto(`${base}/people`);
  await page.getByRole('button', { name: 'Invite someone' }).click();
  const dialog = page.getByRole('dialog', { name: 'Invite someone' });
  await dialog.getByRole('radio', { name: 'Child profile' }).click();
  await dialog.getByRole('button', { name: 'Make invite link' }).click();
  const link = await dialog.locator('#invite-link').inputValue();
  await dialog.getByRole('button', { name: 'Done' }).click();
  const kid = await newContext();
  try {
    const p = await kid.newPage();
    await p.goto(link);
    await p.getByText("You've been invited as a child profile.").waitFor();
    await p.getByLabel('Your name').fill(CHILD.username);
    await p.getByLabel('Password').fill(CHILD.password);
    await p.getByRole('button', { name: 'Join' }).click();
    // Nothing is allowed yet, so nothing shows.
    await p.getByRole('heading', { name: 'No games here yet' }).waitFor();
    assert.equal(await p.locator('a.tile').count(), 0);
  } finally {
    await kid.close();
  }

  // The admin groups the games the child may play into a collection, on the household page.
  await page.goto(`${base}/household`);
  await page.getByLabel('Collection name').fill('Weekend games');
  await page.getByRole('button', { name: 'Add collection' }).click();
  const picker = page.getByRole('dialog', { name: 'Games in Weekend games' });
  await picker.getByRole('checkbox', { name: GAME, exact: true }).check();
  await until('the game to join the collection', async () =>
    (await api(page, 'GET', '/api/collections')).body.some((c) => c.name === 'Weekend games' && c.gameIds.includes(gameId)), 10_000);
  await picker.getByRole('button', { name: 'Done' }).click();
  await page.locator('.list li', { hasText: 'Weekend games' }).getByText('1 game', { exact: true }).waitFor();
  const collection = (await api(page, 'GET', '/api/collections')).body.find((c) => c.name === 'Weekend games').id;

  const card = page.locator('section.card', { has: page.getByRole('heading', { name: CHILD.username }) });
  await card.getByText('Can see no games yet').waitFor();
  await card.getByLabel(`New PIN for ${CHILD.username}`).fill(CHILD.pin);
  await card.getByRole('button', { name: 'Set PIN' }).click();
  await card.getByRole('button', { name: 'Change PIN' }).waitFor();
  await card.getByRole('button', { name: 'Weekend games' }).click();
  await card.getByRole('radio', { name: '1 h', exact: true }).click();
  await card.getByRole('button', { name: 'Save limits' }).click();
  await page.getByText(`Saved ${CHILD.username}'s limits.`).waitFor();
  assert.equal(await card.getByText('Can see no games yet').count(), 0);
  await card.getByText('Played 0 min today of 1 h').waitFor();

  await page.getByLabel('Device name').fill('Living-room TV');
  await page.getByRole('button', { name: 'Trust this device' }).click();
  await page.getByText('This device is trusted').waitFor();
  await page.locator('.list li', { hasText: 'Living-room TV' }).waitFor();
  // The whole page, once the notices have gone.
  await until('the notices to go', async () => (await page.locator('.toast').count()) === 0, 10_000);
  await page.evaluate(() => scrollTo(0, 0));
  await shot(page, 'household', { fullPage: true });

  // What the PC now holds for the child, as read back.
  const limits = (await api(page, 'GET', '/api/admin/limits')).body.people.find((l) => l.hasPin);
  assert.deepEqual([limits.allowedCollections, limits.dailyMinutes], [[collection], 60]);

  // On the trusted device, only the child's tile carries the PIN badge.
  await page.goto(base);
  await signOut(page);
  await tile(page, CHILD.username).locator('.pin-badge').waitFor();
  for (const who of [ADMIN, MEMBER]) assert.equal(await tile(page, who.username).locator('.pin-badge').count(), 0, who.username);
  await shot(page, 'signin-pin');

  await tile(page, CHILD.username).click();
  const pad = async (digits) => {
    for (const d of digits) await page.locator('.pin-grid').getByRole('button', { name: d, exact: true }).click();
    const answer = page.waitForResponse((res) => res.url().endsWith('/api/login/pin'));
    await page.getByRole('button', { name: 'Sign in' }).click();
    return answer;
  };
  // A wrong PIN: the PC's own words are shown, and the pad is ready again.
  const wrong = await pad('1357');
  assert.equal(wrong.status(), 401);
  const said = (await wrong.json()).error;
  assert.ok(said, 'the PC says why');
  await page.locator('.pin .error-box').getByText(said, { exact: true }).waitFor();
  assert.equal(await page.locator('.pin-dots span.on').count(), 0);

  const right = await pad(CHILD.pin);
  assert.equal(right.status(), 200);
  await page.locator('.topbar .me-name').filter({ hasText: CHILD.username }).waitFor();
  await gameTile(page, GAME).waitFor();
  assert.deepEqual(await gameTiles(page), [GAME]);
  const seen = (await api(page, 'GET', '/api/games')).body.map((g) => g.title);
  assert.deepEqual(seen, [GAME]);
  assert.equal((await api(page, 'GET', `/api/games/${gameId}`)).status, 200);
  // No admin screens for a child.
  assert.equal(await page.locator('.topbar .nav-link', { hasText: 'Household' }).count(), 0);
  await page.goto(`${base}/household`);
  await page.getByRole('heading', { name: 'Nothing here' }).waitFor();
  await page.close();
  assertNoPageErrors();
});

test('the player on a phone shows the on-screen controller', { timeout: 150_000 }, async (t) => {
  await ensureMember();
  const phone = await newContext({ viewport: { width: 844, height: 390 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  try {
    const page = await phone.newPage();
    await page.goto(base);
    await signInWithPassword(page, MEMBER);
    await gameTile(page, GAME).tap();
    await page.getByRole('button', { name: 'Play' }).waitFor();
    holdLaunches();
    try {
      await playUntilPictures(page, t);
    } finally {
      releaseLaunches();
    }
    const pad = page.locator('.touch-controls');
    await pad.waitFor();
    for (const name of ['A', 'B', 'X', 'Y']) await pad.getByRole('button', { name, exact: true }).waitFor();
    await shot(page, 'player-phone');
    await stopPlaying(page, { touch: true });
  } finally {
    await phone.close();
  }
  assertNoPageErrors();
});

test('a browser that can play neither H.264 nor VP8 hears why on the game page, and Play explains', { timeout: 90_000 }, async () => {
  await ensureAdmin();
  const id = await fixtureGameId();
  const ctx = await newContext();
  try {
    // What a browser without either decoder reports (Firefox without OpenH264 and with VP8 off).
    await ctx.addInitScript(() => {
      RTCRtpReceiver.getCapabilities = () => ({ codecs: [{ mimeType: 'video/VP9', clockRate: 90000 }, { mimeType: 'video/AV1', clockRate: 90000 }], headerExtensions: [] });
    });
    const page = await ctx.newPage();
    await page.goto(`${base}/api/status`);
    const r = await api(page, 'POST', '/api/login', { username: ADMIN.username, password: ADMIN.password });
    assert.equal(r.status, 200);
    await page.goto(`${base}/games/${id}`);
    const advice = page.locator('#play-advice');
    await advice.waitFor();
    assert.match(await advice.innerText(), /can't show the game's picture: it plays neither H\.264 nor VP8 video/);
    // The page fits the window: nothing below it to scroll to.
    const overflow = await page.evaluate(() => document.documentElement.scrollHeight - innerHeight);
    assert.ok(overflow <= 0, `the game page is ${overflow} px taller than the window`);
    await page.getByRole('button', { name: 'Play' }).click();
    await page.waitForTimeout(500);
    assert.match(page.url(), /\/games\/\d+$/, 'Play stays on the game page');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'play-advice', 'Play points at the advice');
    await shot(page, 'game-page-no-video-format');
    assertNoPageErrors();
  } finally {
    await ctx.close();
  }
});

test("the PC page: addresses with readable QR codes, sleep choice, and the end of the first-run setup", { timeout: 90_000 }, async () => {
  // A browser of its own: the admin's kept browser may be signed in as someone else by now
  // (the restricted profile's journey uses it as the trusted device).
  await ensureAdmin();
  const { ctx, page } = await signedIn(ADMIN);
  await page.goto(base);
  await page.locator('.topbar .nav-link', { hasText: 'This PC' }).click();
  await page.getByRole('heading', { name: 'This PC' }).waitFor();
  await page.getByRole('heading', { name: 'Sleep and wake' }).waitFor();
  // Every address has its code, drawn by the PC.
  const codes = page.locator('.qr img');
  const n = await codes.count();
  assert.ok(n >= 1, 'at least one address is shown');
  await until('the QR codes to load', async () => page.locator('.qr img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)), 15_000);
  // The manifest the browser reads links the icons in this person's accent.
  const manifest = await page.evaluate(async () => (await fetch('/manifest.webmanifest', { credentials: 'include' })).json());
  const me = await api(page, 'GET', '/api/me');
  const accent = String(me.body.prefs.accent).replace('#', '').toUpperCase();
  assert.equal(manifest.icons[0].src, `/icon/${accent}-192.png`);
  await shot(page, 'system', { fullPage: true });

  const sleep = page.getByLabel('Put the PC to sleep when nobody uses it');
  const before = await sleep.inputValue();
  await sleep.selectOption({ label: 'After 1 hour' });
  await until('the sleep time to be saved', async () => (await api(page, 'GET', '/api/admin/power')).body.sleepAfterMinutes === 60, 10_000);
  await page.reload();
  assert.equal(await page.getByLabel('Put the PC to sleep when nobody uses it').inputValue(), '60');
  await api(page, 'PUT', '/api/admin/power/sleep', { minutes: Number(before) });

  const sys = await api(page, 'GET', '/api/admin/system');
  if (!sys.body.setupDone) {
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await page.getByRole('heading', { name: 'Finish setting up' }).waitFor({ state: 'detached' });
    assert.equal((await api(page, 'GET', '/api/admin/system')).body.setupDone, true);
  }
  await ctx.close();
  assertNoPageErrors();
});

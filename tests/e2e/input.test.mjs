// Input and sound as a household sees them, against the server run.sh started: a restricted
// player's key combinations that would leave the game (Alt+Tab and friends) never reach the
// game's window while ordinary keys do, and a PC without a sound server streams its picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import {
  api, closeBrowsers, GAME, household, openBrowser, password, processes, runWithSound, sawState, sendKey, settings,
  startStream, until, work,
} from './streamlib.mjs';

const gameLog = `${process.env.HP_GAME_LOG}.restricted`;
const gameExe = `${work}/steam/steamapps/common/ProbeQuest/probequest`;
let admin, gameId;

before(async () => { ({ admin, gameId } = await household()); });
after(async () => {
  // The game outlives its stream, as a game on the PC does.
  for (const p of processes().filter((x) => x.args[0] === gameExe)) process.kill(p.pid, 'SIGTERM');
  await closeBrowsers();
});

// X keycodes (evdev + 8) of the keys used here.
const X = {
  Escape: 9, Tab: 23, KeyW: 25, ControlLeft: 37, KeyA: 38, AltLeft: 64, AltRight: 108, Delete: 119, MetaLeft: 133,
};
const press = (...codes) => [...codes.map((c) => [c, true]), ...[...codes].reverse().map((c) => [c, false])];

// Key sequences a restricted player sends, and the presses the game's window may see of them.
const cases = [
  { name: 'Alt+Tab', keys: press('AltLeft', 'Tab'), downs: ['AltLeft'] },
  { name: 'Alt+Escape', keys: press('AltRight', 'Escape'), downs: ['AltRight'] },
  { name: 'Ctrl+Escape', keys: press('ControlLeft', 'Escape'), downs: ['ControlLeft'] },
  { name: 'Ctrl+Alt+Delete', keys: press('ControlLeft', 'AltLeft', 'Delete'), downs: ['ControlLeft', 'AltLeft'] },
  { name: 'the Windows key', keys: press('MetaLeft'), downs: [] },
  { name: 'Tab once Alt is let go', keys: [...press('AltLeft'), ...press('Tab')], downs: ['AltLeft', 'Tab'] },
  { name: 'Ctrl+Delete', keys: press('ControlLeft', 'Delete'), downs: ['ControlLeft', 'Delete'] },
  { name: 'an ordinary key', keys: press('KeyW'), downs: ['KeyW'] },
];

test('a restricted player\'s keys that would leave the game never reach it; ordinary keys do', { timeout: 120_000 }, async (t) => {
  // A restricted profile with a password, a collection with the game allowed to it, and a
  // daily allowance.
  let r = await api(admin.page, 'POST', '/api/admin/invites', { role: 'restricted' });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  const kid = await openBrowser('restricted');
  r = await api(kid.page, 'POST', `/api/invites/${r.body.path.split('/').pop()}/accept`, { username: 'Robin', password });
  assert.ok(r.status === 200 || r.status === 201, JSON.stringify(r.body));
  r = await api(admin.page, 'POST', '/api/admin/collections', { name: 'Weekend games' });
  assert.ok(r.status === 200 || r.status === 201, JSON.stringify(r.body));
  const collection = r.body.id;
  r = await api(admin.page, 'PUT', `/api/admin/collections/${collection}/games/${gameId}`);
  assert.equal(r.status, 204, JSON.stringify(r.body));
  r = await api(admin.page, 'GET', '/api/admin/users');
  const users = Array.isArray(r.body) ? r.body : r.body?.users ?? [];
  const robin = users.find((u) => u.username === 'Robin');
  assert.ok(robin, JSON.stringify(r.body));
  r = await api(admin.page, 'PUT', `/api/admin/users/${robin.id}/limits`, { allowedCollections: [collection], dailyMinutes: 60 });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  r = await api(kid.page, 'GET', '/api/games');
  assert.deepEqual(r.body.map((g) => g.title), [GAME], 'the restricted player sees the allowed game');

  // The game, full screen in front: the stream starts by itself. It notes when it loses the
  // keyboard too, as it does to the window manager's own Alt+Tab, which would otherwise take
  // a leaked Tab without the game seeing it.
  spawn(gameExe, ['--fullscreen', '--title', GAME, '--log', gameLog, '--focus'], { stdio: 'ignore' });
  const log = () => (existsSync(gameLog) ? readFileSync(gameLog, 'utf8').split('\n') : []);
  await until('the game window', () => log().includes('ready'), 15_000);
  const { page } = kid;
  r = await startStream(page, { ...settings, gameId });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await sawState(page, 'streaming|', 45_000);

  // After each case a marker key: once it arrives, everything sent before it has been handled
  // (the events channel is ordered), and the game is still in front to receive it.
  let markers = 0;
  for (const c of cases) {
    const from = log().length - 1;
    for (const [code, down] of c.keys) await sendKey(page, code, down);
    await sendKey(page, 'KeyA', true);
    await sendKey(page, 'KeyA', false);
    markers++;
    const seen = await until(`the marker after ${c.name}`, () => {
      const l = log();
      return l.filter((x) => x === `key up ${X.KeyA}`).length === markers && l.slice(from);
    }, 10_000).catch((e) => { throw new Error(`${c.name}: ${e.message} (the game lost the keyboard?)`); });
    const downs = seen.filter((l) => l.startsWith('key down ') && l !== `key down ${X.KeyA}`);
    assert.deepEqual(downs, c.downs.map((k) => `key down ${X[k]}`), c.name);
    assert.deepEqual(seen.filter((l) => l.startsWith('focus')), [], `${c.name}: the game kept the keyboard`);
    t.diagnostic(`${c.name}: ${downs.length ? downs.join(', ') : 'nothing'} reached the game`);
  }
  await api(page, 'POST', '/api/stream/stop');
});

test('with no sound server the stream runs video only, with one warning', { timeout: 240_000 }, async (t) => {
  // A server of its own whose sound server does not exist.
  const { code, out } = await runWithSound('none', 'sound.test.mjs');
  if (code === 77) return t.skip(out.trim().split('\n').pop());
  for (const l of out.trim().split('\n').filter((x) => /^# (?!Subtest)/.test(x))) t.diagnostic(l.slice(2));
  assert.equal(code, 0, out);
});

// @vitest-environment happy-dom
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ApiError, api } from './api';
import { FakePC } from './testing/fakepc';
import { settle, useOrigin } from './testing/dom';

// Each call of the web app against the routes the PC serves: the method, the path as the PC
// routes it, and the body it reads. A typo in one of them is a feature that silently breaks.

let pc: FakePC;
beforeAll(async () => {
  pc = new FakePC();
  useOrigin(await pc.start());
});
afterAll(async () => {
  await settle();
  await pc.stop();
});

const form = new FormData();
type Case = [string, () => Promise<unknown> | void, string, string, unknown];
const cases: Case[] = [
  ['status', () => api.status(), 'GET', '/api/status', null],
  ['setup', () => api.setup({ username: 'a', password: 'p', remember: true, code: '123456' }), 'POST', '/api/setup',
    { username: 'a', password: 'p', remember: true, code: '123456' }],
  ['profiles', () => api.profiles(), 'GET', '/api/profiles', null],
  ['login', () => api.login({ username: 'a', password: 'p', remember: false }), 'POST', '/api/login', { username: 'a', password: 'p', remember: false }],
  ['login2fa', () => api.login2fa('t', '123456'), 'POST', '/api/login/2fa', { ticket: 't', code: '123456' }],
  ['loginPin', () => api.loginPin({ username: 'Mia', pin: '1234', remember: true }), 'POST', '/api/login/pin', { username: 'Mia', pin: '1234', remember: true }],
  ['logout', () => api.logout(), 'POST', '/api/logout', null],
  ['invite', () => api.invite('a/b c'), 'GET', '/api/invites/a%2Fb%20c', null],
  ['acceptInvite', () => api.acceptInvite('tok', { username: 'b', password: 'q', remember: true }), 'POST', '/api/invites/tok/accept',
    { username: 'b', password: 'q', remember: true }],
  ['me', () => api.me(), 'GET', '/api/me', null],
  ['heartbeat', () => api.heartbeat(), 'POST', '/api/me/heartbeat', null],
  ['savePrefs', () => api.savePrefs({ theme: 'light' } as never), 'PUT', '/api/me/prefs', { theme: 'light' }],
  ['changePassword', () => api.changePassword('old', 'new'), 'POST', '/api/me/password', { current: 'old', next: 'new' }],
  ['sessions', () => api.sessions(), 'GET', '/api/me/sessions', null],
  ['endSession', () => api.endSession(4), 'DELETE', '/api/me/sessions/4', null],
  ['endOtherSessions', () => api.endOtherSessions(), 'POST', '/api/me/sessions/revoke-others', null],
  ['games', () => api.games(), 'GET', '/api/games', null],
  ['games with hidden', () => api.games(true), 'GET', '/api/games?hidden=1', null],
  ['game', () => api.game(7), 'GET', '/api/games/7', null],
  ['libraryStatus', () => api.libraryStatus(), 'GET', '/api/library/status', null],
  ['collections', () => api.collections(), 'GET', '/api/collections', null],
  ['scanLibrary', () => api.admin.scanLibrary(), 'POST', '/api/admin/library/scan', null],
  ['setHidden', () => api.admin.setHidden(7, true), 'PUT', '/api/admin/games/7', { hidden: true }],
  ['overrides', () => api.admin.overrides(7), 'GET', '/api/admin/games/7/overrides', null],
  ['setTitle', () => api.admin.setTitle(7, 'T'), 'PUT', '/api/admin/games/7/title', { title: 'T' }],
  ['uploadArt', () => api.admin.uploadArt(7, 'cover', form), 'POST', '/api/admin/games/7/art/cover', undefined],
  ['resetArt', () => api.admin.resetArt(7, 'logo'), 'DELETE', '/api/admin/games/7/art/logo', null],
  ['newCollection', () => api.admin.newCollection('Family'), 'POST', '/api/admin/collections', { name: 'Family' }],
  ['renameCollection', () => api.admin.renameCollection(2, 'Kids'), 'PUT', '/api/admin/collections/2', { name: 'Kids' }],
  ['deleteCollection', () => api.admin.deleteCollection(2), 'DELETE', '/api/admin/collections/2', null],
  ['addToCollection', () => api.admin.addToCollection(2, 7), 'PUT', '/api/admin/collections/2/games/7', null],
  ['removeFromCollection', () => api.admin.removeFromCollection(2, 7), 'DELETE', '/api/admin/collections/2/games/7', null],
  ['users', () => api.admin.users(), 'GET', '/api/admin/users', null],
  ['removeUser', () => api.admin.removeUser(3), 'DELETE', '/api/admin/users/3', null],
  ['admin invite', () => api.admin.invite('restricted'), 'POST', '/api/admin/invites', { role: 'restricted' }],
  ['limits', () => api.admin.limits(), 'GET', '/api/admin/limits', null],
  ['setLimits', () => api.admin.setLimits(3, { allowedCollections: [1], dailyMinutes: 60 }), 'PUT', '/api/admin/users/3/limits',
    { allowedCollections: [1], dailyMinutes: 60 }],
  ['setPin', () => api.admin.setPin(3, ''), 'PUT', '/api/admin/users/3/pin', { pin: '' }],
  ['devices', () => api.admin.devices(), 'GET', '/api/admin/devices', null],
  ['trustDevice', () => api.admin.trustDevice('TV'), 'POST', '/api/admin/devices', { name: 'TV' }],
  ['removeDevice', () => api.admin.removeDevice(5), 'DELETE', '/api/admin/devices/5', null],
  ['fetchFFmpeg', () => api.admin.fetchFFmpeg(), 'POST', '/api/admin/stream/ffmpeg', null],
  ['installDriver', () => api.admin.installDriver(), 'POST', '/api/admin/stream/driver', null],
  ['stream status', () => api.stream.status(), 'GET', '/api/stream/status', null],
  ['stream start', () => api.stream.start({ gameId: 7, height: 720, fps: 60, bitrate: 0, launch: true, takeOver: false, sdp: 'v=0' }),
    'POST', '/api/stream/start', { gameId: 7, height: 720, fps: 60, bitrate: 0, launch: true, takeOver: false, sdp: 'v=0' }],
  ['stream stop', () => api.stream.stop(), 'POST', '/api/stream/stop', null],
];

describe('the API client', () => {
  it.each(cases)('%s', async (_, send, method, path, body) => {
    pc.on(method, path, () => ({ ok: true }));
    const before = pc.seen.length;
    await send();
    const got = await (async () => {
      for (;;) {
        const s = pc.seen.slice(before);
        if (s.length) return s;
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    expect(got.map((s) => [s.method, s.path])).toEqual([[method, path]]);
    if (body !== undefined) expect(got[0].body).toEqual(body);
    // Every change carries the header the PC asks of state-changing calls.
    expect(got[0].headers['x-hearthplay']).toBe(method === 'GET' ? undefined : '1');
  }, 30_000);

  it("surfaces the PC's error text, its status and body", async () => {
    pc.on('POST', '/api/stream/start', () => ({ status: 409, body: { error: 'Sam is playing', canTakeOver: true } }));
    const e = await api.stream.start({ gameId: 1, height: 0, fps: 60, bitrate: 0, launch: true, takeOver: false, sdp: '' }).catch((x) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect([e.message, e.status, e.body]).toEqual(['Sam is playing', 409, { error: 'Sam is playing', canTakeOver: true }]);
  });
});

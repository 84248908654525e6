// @vitest-environment happy-dom
import { h } from 'preact';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Game, Me } from '../api';
import { defaultPrefs } from '../prefs';
import { FakePC } from '../testing/fakepc';
import { button, click, dialog, settle, show, type Shown, until, useOrigin } from '../testing/dom';
import { PlayerPage } from './PlayerPage';

// The player against a stand-in PC on loopback. The simulated document has no WebRTC, so a
// small peer stands in for the browser's: it makes an offer, holds the data channels and
// lets the test speak for the PC on the status channel.

class Channel {
  readyState = 'open';
  binaryType = '';
  onmessage: ((e: { data: unknown }) => void) | null = null;
  constructor(readonly label: string) {}
  send() {}
  close() { this.readyState = 'closed'; }
}

class Peer {
  static last: Peer | null = null;
  channels = new Map<string, Channel>();
  iceGatheringState = 'complete';
  connectionState = 'new';
  localDescription: { type: string; sdp: string } | null = null;
  remote = '';
  ontrack = null;
  onconnectionstatechange = null;
  constructor() { Peer.last = this; }
  addTransceiver() {}
  createDataChannel(label: string) { const c = new Channel(label); this.channels.set(label, c); return c; }
  async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
  async setLocalDescription(d: { type: string; sdp: string }) { this.localDescription = d; }
  async setRemoteDescription(d: { sdp: string }) { this.remote = d.sdp; }
  async getStats() { return new Map(); }
  addEventListener() {}
  removeEventListener() {}
  close() {}
  /** The PC's word on the status channel. */
  say(m: object) { this.channels.get('status')!.onmessage?.({ data: JSON.stringify(m) }); }
}

const me: Me = { user: { id: 2, username: 'Sam', role: 'member', color: '#F6C177' }, prefs: defaultPrefs };
const never = '0001-01-01T00:00:00Z';
const game: Game = {
  id: 7, store: 'steam', storeId: '4242', title: 'Probe Quest', sizeBytes: 0, hidden: false, addedAt: never, lastPlayed: never,
  launchVia: 'Steam', meta: {}, art: {},
};

let pc: FakePC;
let shown: Shown | null = null;
beforeAll(() => {
  vi.stubGlobal('RTCPeerConnection', Peer);
});
beforeEach(async () => {
  pc = new FakePC()
    .on('GET', '/api/games/7', () => game)
    .on('GET', '/api/stream/status', () => ({ ready: true, encoder: { name: 'libx264', label: 'Software (x264)', hardware: false } }))
    .on('POST', '/api/stream/start', () => ({ sdp: 'v=0 answer' }))
    .on('POST', '/api/stream/stop', () => undefined);
  useOrigin(await pc.start());
});
afterEach(async () => {
  shown?.unmount();
  shown = null;
  await settle();
  await pc.stop();
});

async function play(): Promise<HTMLElement> {
  shown = show(h(PlayerPage, { gameId: 7 }), me);
  const root = shown.root;
  await until(() => expect(Peer.last?.remote).toBe('v=0 answer'));
  const start = pc.requests('POST', '/api/stream/start');
  expect(start.map((r) => r.body)).toEqual([expect.objectContaining({ gameId: 7, launch: true, takeOver: false, sdp: 'v=0 offer' })]);
  Peer.last!.say({ state: 'waiting', reason: '' });
  await until(() => expect(root.textContent).toContain('Waiting for the game to fill the screen…'));
  Peer.last!.say({ state: 'streaming', reason: '' });
  await until(() => expect(root.querySelector('.player.is-playing')).toBeTruthy());
  return root;
}

describe('leaving the player', () => {
  // Each way of leaving is followed by the page going away, as the route change does.
  it.each<[string, (root: HTMLElement) => Promise<void>, string]>([
    ['from the bar', async (root) => { await click(button(root, 'Stop and go back')); }, '/games/7'],
    ['from the stream menu', async (root) => {
      await click(button(root, 'Menu'));
      await click(button(dialog(/^Stream menu$/), 'Stop playing'));
    }, '/games/7'],
    ['by closing the page', async () => { window.dispatchEvent(new Event('pagehide')); }, '/play/7'],
    ['by navigating away', async () => {}, '/play/7'],
    ['after the game ended on the PC', async (root) => {
      Peer.last!.say({ state: 'ended', reason: 'The game was closed on the PC.' });
      await until(() => expect(root.textContent).toContain('The game was closed on the PC.'));
      await click(button(root.querySelector('.player-card')!, 'Back'));
    }, '/games/7'],
  ])('%s tells the PC to stop exactly once', async (_, leave, where) => {
    history.replaceState(null, '', '/play/7');
    const root = await play();
    await leave(root);
    shown!.unmount();
    shown = null;
    await settle();
    expect(pc.requests('POST', '/api/stream/stop')).toHaveLength(1);
    expect(location.pathname).toBe(where);
  }, 30_000);
});

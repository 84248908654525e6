// @vitest-environment happy-dom
import { h } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FirewallStatus, Me, PowerInfo, SecureInfo, SystemInfo, UpdateStatus } from '../api';
import { defaultPrefs } from '../prefs';
import { FakePC } from '../testing/fakepc';
import { button, click, field, settle, show, type Shown, until, useOrigin } from '../testing/dom';
import { System } from './System';

const admin: Me = { user: { id: 1, username: 'Alex', role: 'admin', color: '#7C9CFF' }, prefs: defaultPrefs };
const progress = { active: false, done: 0, total: 0 };

let pc: FakePC;
let shown: Shown | null = null;
let sys: SystemInfo;
let power: PowerInfo;
let secure: SecureInfo;
beforeEach(async () => {
  pc = new FakePC();
  useOrigin(await pc.start());
  sys = {
    serverName: 'Den PC', gpus: [{ name: 'NVIDIA GeForce RTX 4070', vendor: 'nvidia' }],
    urls: ['http://192.168.1.20:8770'], setupDone: false,
    stream: { ready: true, encoder: { name: 'h264_nvenc', label: 'NVIDIA NVENC', hardware: true }, controllerDriver: true,
      ffmpegDownload: progress, driverDownload: progress, active: null },
  };
  power = {
    sleepAfterMinutes: 0, choices: [0, 30, 60, 120],
    wake: { supported: true, found: true, adapter: 'enp5s0', device: 'e1000e', mac: 'A4:BB:6D:0F:1E:2C', wired: true, wifi: false, magicOn: false },
  };
  const update: UpdateStatus = {
    current: '0.5.5', latest: '', state: 'not-installed', error: '', lastCheck: '0001-01-01T00:00:00Z',
    auto: true, available: false, dev: false, notes: '',
  };
  const firewall: FirewallStatus = { supported: false, allowed: false, working: false };
  secure = {
    status: { enabled: true, state: 'error', name: 'k7q2m.homes.example', expires: '0001-01-01T00:00:00Z',
      error: "can't reach the address service: connection refused" },
    url: '',
  };
  pc.on('GET', '/api/admin/system', () => sys)
    .on('POST', '/api/admin/setup-done', () => { sys = { ...sys, setupDone: true }; return undefined; })
    .on('GET', '/api/admin/power', () => power)
    .on('PUT', '/api/admin/power/sleep', (b) => { power = { ...power, sleepAfterMinutes: (b as { minutes: number }).minutes }; return power; })
    .on('POST', '/api/admin/power/enable', () => ({ status: 409, body: { error: 'the PC didn\'t get permission to change the setting' } }))
    .on('GET', '/api/admin/update', () => update)
    .on('GET', '/api/admin/firewall', () => firewall)
    .on('GET', '/api/stream/status', () => sys.stream)
    .on('GET', '/api/secure', () => secure)
    .on('PUT', '/api/admin/secure', (b) => {
      const on = (b as { enabled: boolean }).enabled;
      secure = { ...secure, status: { ...secure.status, enabled: on, state: on ? 'starting' : 'off', error: undefined } };
      return secure;
    });
});
afterEach(async () => {
  shown?.unmount();
  shown = null;
  await settle();
  await pc.stop();
});

function secureCard(root: HTMLElement): HTMLElement {
  const card = root.querySelector<HTMLElement>('[data-testid="secure-address"]');
  if (!card) throw new Error('no secure-address card yet');
  return card;
}

describe('the PC page', () => {
  it('shows the addresses with their codes and ends the first-run checklist', { timeout: 30_000 }, async () => {
    shown = show(h(System, {}), admin);
    const root = shown.root;
    await until(() => expect(root.textContent).toContain('Finish setting up'));
    expect(root.textContent).toContain('NVIDIA GeForce RTX 4070');
    expect(root.textContent).toContain('Ready to stream with NVIDIA NVENC.');
    const qr = root.querySelector<HTMLImageElement>('.qr img')!;
    expect(qr.getAttribute('src')).toBe('/api/admin/qr?u=http%3A%2F%2F192.168.1.20%3A8770');

    await click(button(root, 'Finish setup'));
    await until(() => expect(root.textContent).not.toContain('Finish setting up'));
    expect(pc.requests('POST', '/api/admin/setup-done')).toHaveLength(1);
    expect(shown.toasts).toContain('Setup is finished.');
  });

  it('shows why the secure address failed and switches it off', { timeout: 30_000 }, async () => {
    shown = show(h(System, {}), admin);
    const root = shown.root;
    const card = await until(() => secureCard(root));
    await until(() => expect(card.textContent).toContain("can't reach the address service: connection refused"));
    expect(card.textContent).toContain('It is tried again by itself.');
    const box = card.querySelector<HTMLInputElement>('label.check input[type="checkbox"]')!;
    expect(box.parentElement!.textContent).toContain('Use a secure address');
    expect(box.checked).toBe(true);
    await act(async () => { box.click(); });
    await until(() => expect(pc.requests('PUT', '/api/admin/secure').map((r) => r.body)).toEqual([{ enabled: false }]));
    await until(() => expect(card.textContent).toContain('The secure address is off.'));
    expect(card.textContent).not.toContain('connection refused');
  });

  it('offers FFmpeg in one click with its progress, or the command where the PC has no way', { timeout: 30_000 }, async () => {
    sys = { ...sys, stream: { ...sys.stream!, ready: false, reason: 'ffmpeg', encoder: undefined,
      message: 'Streaming needs FFmpeg, a free video tool. Install it on the PC with: sudo apt install ffmpeg',
      ffmpegCommand: 'sudo apt install ffmpeg' } };
    shown = show(h(System, {}), admin);
    await until(() => expect(shown!.root.querySelector('pre.command')?.textContent).toBe('sudo apt install ffmpeg'));
    expect([...shown.root.querySelectorAll('button')].map((b) => b.textContent)).not.toContain('Download FFmpeg');
    shown.unmount();

    // A package service reports a percentage.
    sys = { ...sys, stream: { ...sys.stream!, ffmpegCommand: undefined, message: 'Streaming needs FFmpeg.' } };
    pc.on('POST', '/api/admin/stream/ffmpeg', () => {
      sys = { ...sys, stream: { ...sys.stream!, ffmpegDownload: { active: true, done: 40, total: 100 } } };
      return undefined;
    });
    shown = show(h(System, {}), admin);
    await click(await until(() => button(shown!.root, 'Download FFmpeg')));
    await until(() => expect(shown!.root.textContent).toContain('Getting FFmpeg… 40%'));
  });

  it('says so when the PC offers no secure address', { timeout: 30_000 }, async () => {
    secure = { status: { enabled: false, state: '', expires: '' }, url: '' };
    shown = show(h(System, {}), admin);
    const card = await until(() => secureCard(shown!.root));
    await until(() => expect(card.textContent).toContain("This PC doesn't offer a secure address"));
    expect(card.querySelector('input[type="checkbox"]')).toBeNull();
  });

  it('changes the sleep time and says why wake-on-LAN stayed off', { timeout: 30_000 }, async () => {
    shown = show(h(System, {}), admin);
    const root = shown.root;
    const sleep = await until(() => field(root, 'Put the PC to sleep when nobody uses it')) as unknown as HTMLSelectElement;
    expect(Array.from(sleep.options).map((o) => o.textContent)).toEqual(['Never', 'After 30 minutes', 'After 1 hour', 'After 2 hours']);
    await act(async () => {
      sleep.value = '60';
      sleep.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await until(() => expect(pc.requests('PUT', '/api/admin/power/sleep').map((r) => r.body)).toEqual([{ minutes: 60 }]));
    await until(() => expect(sleep.value).toBe('60'));

    expect(root.textContent).toContain('Wake-on-LAN is off.');
    await click(button(root, 'Turn on wake-on-LAN'));
    await until(() => expect(root.textContent).toContain("the PC didn't get permission to change the setting"));
  });
});

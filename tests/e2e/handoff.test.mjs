// Moving to the secure address without signing in again: signed in on the PC's home-network
// address over plain HTTP, a person opens the secure address from the PC page and lands there
// signed in; the link works once only.
//
// Run by tests/secure/e2e.sh, which provides the secure address (HP_SECURE_URL, its test CA in
// HP_CA_PEM, the address it is reached at in HP_SECURE_IP) and the plain one (HP_LAN_URL).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const secureURL = process.env.HP_SECURE_URL;
const lanURL = process.env.HP_LAN_URL;
const caPEM = process.env.HP_CA_PEM;
if (!secureURL || !lanURL || !caPEM) { console.log('skipped: run through tests/secure/e2e.sh'); process.exit(77); }
const { chromium } = await import('playwright-core');
const { api } = await import('./streamlib.mjs');

// The same first admin as the passkey journey's, whichever of them makes it.
const ADMIN = { username: 'Alex', password: 'correct horse battery' };
const host = new URL(secureURL).hostname;
const home = mkdtempSync(join(tmpdir(), 'hp-handoff-'));
let browser, page;

before(async () => {
  mkdirSync(join(home, '.pki', 'nssdb'), { recursive: true });
  const db = `sql:${join(home, '.pki', 'nssdb')}`;
  execFileSync('certutil', ['-d', db, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', db, '-A', '-t', 'C,,', '-n', 'hearthplay-test-ca', '-i', caPEM]);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run',
      `--host-resolver-rules=MAP ${host} ${process.env.HP_SECURE_IP ?? '127.0.0.1'}`],
    env: { ...process.env, HOME: home },
  });
  page = await (await browser.newContext()).newPage();
  const status = await (await fetch(`${process.env.HP_URL}/api/status`)).json();
  if (status.needsSetup) {
    const r = await fetch(`${process.env.HP_URL}/api/setup`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Hearthplay': '1' },
      body: JSON.stringify({ ...ADMIN, remember: true }),
    });
    assert.equal(r.status, 200, await r.text());
  }
});

after(async () => {
  await browser?.close();
  rmSync(home, { recursive: true, force: true });
});

test('the PC page moves a signed-in person to the secure address', async () => {
  await page.goto(`${lanURL}/signin`);
  const r = await api(page, 'POST', '/api/login', { username: ADMIN.username, password: ADMIN.password, remember: true });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await page.goto(`${lanURL}/system`);
  const card = page.getByTestId('secure-address');
  await card.getByText('The secure address is ready.').waitFor();
  await card.getByRole('link', { name: secureURL }).waitFor();

  // The page leaves as soon as the link arrives: keep a copy of it on the way.
  let made = null;
  await page.route('**/api/me/handoff', async (route) => {
    const response = await route.fetch();
    made = await response.json();
    await route.fulfill({ response });
  });
  await card.getByRole('button', { name: 'Open the secure address' }).click();
  await page.waitForURL(`${secureURL}/`);
  assert.ok(made?.url, 'the PC made a link');
  const link = new URL(made.url);
  assert.equal(`${link.origin}${link.pathname}`, `${secureURL}/handoff`);
  const token = link.hash.slice(1);
  assert.ok(token.length >= 40, 'the link carries its token in the fragment');
  await page.locator('.topbar .me-name').filter({ hasText: ADMIN.username }).waitFor();
  const me = await api(page, 'GET', '/api/me');
  assert.equal(me.status, 200);
  assert.equal(me.body.user.username, ADMIN.username);
  // The secure address's own cookie: Secure, since it came over TLS.
  const cookies = await page.context().cookies(secureURL);
  assert.ok(cookies.some((c) => c.name === 'hearthplay_session' && c.secure), JSON.stringify(cookies));

  // The same link a second time is refused, and the page says what to do.
  const second = await browser.newContext();
  const again = await second.newPage();
  await again.goto(`${secureURL}/handoff#${token}`);
  await again.getByText('that link has expired; sign in instead').waitFor();
  await again.getByRole('link', { name: 'Go to sign-in' }).waitFor();
  await second.close();
});

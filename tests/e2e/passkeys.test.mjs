// Passkeys through the real pages with Chromium's virtual authenticator (CTAP2, internal,
// resident keys, user verification), over HTTPS with a DNS name: register, sign in, rename,
// delete, a 21st passkey refused before any prompt, and a cloned authenticator (same key, a
// counter that went back) refused and written to the audit log.
//
// Needs the server's secure address: HP_SECURE_URL ("https://name:port", the name mapped to
// loopback here with --host-resolver-rules) and HP_CA_PEM (the PEM of the test CA that issued
// the server's certificate). The CA is trusted through an NSS database in a HOME of this run's
// own, which is where Chromium on Linux looks; certutil comes from libnss3-tools. Without
// them the file skips (77).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const secureURL = process.env.HP_SECURE_URL;
const caPEM = process.env.HP_CA_PEM;
const work = process.env.HP_WORK;
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const skip = (why) => { console.log(`skipped: ${why}`); process.exit(77); };
if (!secureURL || !caPEM || !work) skip('needs HP_SECURE_URL, HP_CA_PEM and HP_WORK (run through run.sh with the secure address on)');
try { execFileSync('certutil', ['-H'], { stdio: 'ignore' }); } catch (e) { if (e.code === 'ENOENT') skip('certutil is missing (libnss3-tools)'); }
const { chromium } = await import('playwright-core');
const { api } = await import('./streamlib.mjs');

const ADMIN = { username: 'Alex', password: 'correct horse battery' };
const host = new URL(secureURL).hostname;
const ownAddress = process.env.HP_PASSKEY_IP;
const home = mkdtempSync(join(tmpdir(), 'hp-passkeys-'));
let browser, context, page, cdp, authenticator;

// Every sign-in and every passkey step (both halves of a ceremony, begin and finish) draws on
// one attempt budget per device address: ten at once, then one back every 6 s. The
// journey takes about twenty draws, so it paces itself instead of running into
// "too many attempts": it keeps a lower bound of what is left and, before each step, waits
// until the bound covers the step's draws. The bound counts a draw when its answer arrives
// (the PC took the attempt before answering, so the refill it counts starts no earlier than
// the PC's) and an unanswered request as already drawn. The browser reaches the PC from an
// address of this journey's own (HP_PASSKEY_IP, a second loopback address), whose budget
// nothing has drawn on yet, so the bound starts full; reached from the address the journeys
// before it used, it starts at nothing.
const RATE_LIMITED = /^\/api\/(setup|login(\/2fa|\/pin|\/passkey\/(begin|finish))?|handoff|me\/password|me\/2fa\/(setup|enable|disable)|me\/passkeys\/(begin|finish)|invites\/[^/]+\/accept)$/;
const budget = {
  burst: 10, everyMs: 6000, tokens: ownAddress ? 10 : 0, at: performance.now(), pending: 0, refused: [],
  left(now = performance.now()) {
    return Math.min(this.burst, this.tokens + (now - this.at) / this.everyMs) - this.pending;
  },
  drew() {
    const now = performance.now();
    this.tokens = Math.min(this.burst, this.tokens + (now - this.at) / this.everyMs) - 1;
    this.at = now;
  },
  /** Waits until `n` draws (a little more, for rounding) are surely left. */
  async room(n) {
    for (let short; (short = n + 0.25 - this.left()) > 0;) await new Promise((r) => setTimeout(r, short * this.everyMs));
  },
  /** A draw made outside the page (node's own fetch). */
  async outside(request) {
    this.pending++;
    try { return await request(); } finally { this.pending--; this.drew(); }
  },
};
const drawsOn = (request) => request.method() === 'POST' && RATE_LIMITED.test(new URL(request.url()).pathname);

function audit(event) {
  const db = join(work, 'data', 'hearthplay.db');
  return execFileSync('sqlite3', [db, `SELECT COUNT(*) FROM audit_log WHERE event = '${event}'`]).toString().trim();
}

/** Copies the account's passkey `from` as `Key first` … `Key last`, each with a credential ID
 * of its own (in its column and in its stored record, which is where the exclude list comes from). */
function seedPasskeys(from, first, last) {
  const db = join(work, 'data', 'hearthplay.db');
  const quoted = from.replaceAll("'", "''");
  let sql = 'BEGIN;';
  for (let i = first; i <= last; i++) {
    const id = randomBytes(32);
    sql += `INSERT INTO passkeys (user_id, credential_id, data, name, created_at)
      SELECT user_id, X'${id.toString('hex')}', json_set(data, '$.id', '${id.toString('base64url')}'), 'Key ${i}', created_at
      FROM passkeys WHERE name = '${quoted}';`;
  }
  sql += 'COMMIT;';
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, sql]);
  const count = `SELECT COUNT(*) FROM passkeys WHERE user_id = (SELECT user_id FROM passkeys WHERE name = '${quoted}')`;
  assert.equal(execFileSync('sqlite3', [db, count]).toString().trim(), String(last));
}

async function addAuthenticator() {
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  return authenticatorId;
}

async function signInWithPassword() {
  await page.goto(secureURL);
  await budget.room(1);
  const r = await api(page, 'POST', '/api/login', { username: ADMIN.username, password: ADMIN.password });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  await page.goto(`${secureURL}/account`);
  await page.getByRole('heading', { name: 'Passkeys' }).waitFor();
}

const passkeyRows = () =>
  page.locator('section').filter({ has: page.getByRole('heading', { name: 'Passkeys', exact: true }) }).locator('.list li');

async function signInWithPasskey() {
  await page.goto(secureURL);
  await budget.room(2);
  await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
}

async function addPasskey(name) {
  await page.getByLabel('Passkey name').fill(name);
  await budget.room(2);
  await page.getByRole('button', { name: 'Add a passkey' }).click();
}

before(async () => {
  mkdirSync(join(home, '.pki', 'nssdb'), { recursive: true });
  const db = `sql:${join(home, '.pki', 'nssdb')}`;
  execFileSync('certutil', ['-d', db, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', db, '-A', '-t', 'C,,', '-n', 'hearthplay-test-ca', '-i', caPEM]);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', `--host-resolver-rules=MAP ${host} ${ownAddress ?? '127.0.0.1'}`],
    env: { ...process.env, HOME: home },
  });
  context = await browser.newContext();
  context.on('request', (r) => { if (drawsOn(r)) budget.pending++; });
  const answered = (r, status) => {
    if (!drawsOn(r)) return;
    budget.pending--;
    budget.drew();
    if (status === 429) budget.refused.push(new URL(r.url()).pathname);
  };
  context.on('response', (r) => answered(r.request(), r.status()));
  context.on('requestfailed', (r) => answered(r, 0));
  page = await context.newPage();
  cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  authenticator = await addAuthenticator();
  // The first admin, made from the PC itself over plain HTTP when the run has none yet.
  const status = await (await fetch(`${process.env.HP_URL}/api/status`)).json();
  if (status.needsSetup) {
    await budget.room(1);
    const r = await budget.outside(() => fetch(`${process.env.HP_URL}/api/setup`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Hearthplay': '1' }, body: JSON.stringify(ADMIN),
    }));
    assert.equal(r.status, 200);
  }
});

// Pacing by the bound means the PC never has to say "too many attempts"; when it does, the
// bound is wrong, and the step that waited for something else would only time out.
afterEach(() => assert.deepEqual(budget.refused.splice(0), [], 'refused as too many attempts'));

after(async () => {
  await browser?.close();
  rmSync(home, { recursive: true, force: true });
});

test('register a passkey, rename it, sign in with it, delete it', async () => {
  await signInWithPassword();
  await addPasskey('Laptop');
  await page.getByText('Passkey added.').waitFor();
  const row = page.locator('.list li', { hasText: 'Laptop' });
  await row.getByText('never used').waitFor();
  await row.getByRole('button', { name: 'Rename' }).click();
  await page.getByRole('dialog', { name: 'Rename passkey' }).getByLabel('Name').fill('Work laptop');
  await page.getByRole('dialog', { name: 'Rename passkey' }).getByRole('button', { name: 'Save' }).click();
  await page.locator('.list li', { hasText: 'Work laptop' }).waitFor();

  await api(page, 'POST', '/api/logout');
  await signInWithPasskey();
  await page.locator('.topbar .me-name').filter({ hasText: ADMIN.username }).waitFor();
  await page.goto(`${secureURL}/account`);
  await page.locator('.list li', { hasText: 'Work laptop' }).getByText(/used /).waitFor();

  await page.locator('.list li', { hasText: 'Work laptop' }).getByRole('button', { name: 'Remove' }).click();
  await page.locator('.list li', { hasText: 'Work laptop' }).waitFor({ state: 'detached' });
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId: authenticator });
  await cdp.send('WebAuthn.clearCredentials', { authenticatorId: authenticator });
  assert.equal(credentials.length, 1, 'the authenticator kept the one credential');
});

test('a 21st passkey is refused before the browser asks', async () => {
  await signInWithPassword();
  // Each passkey on a device of its own: the PC lists the account's passkeys as excluded, so
  // an authenticator holds one per account.
  const newDevice = async () => {
    await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: authenticator });
    authenticator = await addAuthenticator();
  };
  for (let i = 1; i <= 2; i++) {
    await newDevice();
    await addPasskey(`Key ${i}`);
    await passkeyRows().locator('strong', { hasText: new RegExp(`^Key ${i}$`) }).waitFor();
  }
  // The other eighteen go straight into the PC's store, as copies of the second with keys of
  // their own: through the page they would be thirty-six more draws, five minutes of waiting
  // on the attempt budget for no step the two above did not already take.
  seedPasskeys('Key 2', 3, 20);
  await page.reload();
  await passkeyRows().locator('strong', { hasText: /^Key 20$/ }).waitFor();
  assert.equal(await passkeyRows().count(), 20);

  await newDevice();
  await budget.room(2);
  const finishes = [];
  const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/me/passkeys/finish') finishes.push(r.url()); };
  page.on('request', onRequest);
  const begun = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/me/passkeys/begin');
  await addPasskey('One too many');
  assert.equal((await begun).status(), 400);
  await page.getByText("that's the most passkeys one account can have; remove one first").waitFor();
  page.off('request', onRequest);
  assert.deepEqual(finishes, [], 'nothing was finished');
  const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId: authenticator });
  assert.equal(credentials.length, 0, 'the browser never made a credential');
  assert.equal(await passkeyRows().count(), 20);

  // Back to none for the next journey.
  const list = await api(page, 'GET', '/api/me/passkeys');
  for (const p of list.body.passkeys) assert.equal((await api(page, 'DELETE', `/api/me/passkeys/${p.id}`)).status, 204);
});

test('a cloned authenticator is refused and audited', async () => {
  await signInWithPassword();
  await addPasskey('Phone');
  await page.getByText('Passkey added.').waitFor();
  await api(page, 'POST', '/api/logout');
  await signInWithPasskey();
  await page.locator('.topbar .me-name').filter({ hasText: ADMIN.username }).waitFor();

  // The same key in a second authenticator whose counter starts again from zero.
  const [cred] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId: authenticator })).credentials;
  assert.ok(cred.signCount >= 1);
  await cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: authenticator });
  authenticator = await addAuthenticator();
  await cdp.send('WebAuthn.addCredential', { authenticatorId: authenticator, credential: { ...cred, signCount: 0 } });
  const warnings = Number(audit('passkey.clone_warning'));

  await api(page, 'POST', '/api/logout');
  await signInWithPasskey();
  await page.getByText("that passkey didn't work; try again or sign in another way").waitFor();
  assert.equal(Number(audit('passkey.clone_warning')), warnings + 1);
});

// Browser journey against a running Hearthplay: first account, sign-in from the profile
// tile, the library with art, a game page and a stream that shows moving pictures.
// Needs HEARTHPLAY_URL (scripts/test starts the server); without it the run is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';

const base = process.env.HEARTHPLAY_URL;
const user = process.env.HP_E2E_USER ?? 'Alex';
const password = process.env.HP_E2E_PASSWORD ?? 'correct horse battery';
const shots = new URL('./artifacts/', import.meta.url).pathname;
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

if (!base) {
  console.log('skipped: set HEARTHPLAY_URL to the address of a running Hearthplay server');
  process.exit(77);
}
mkdirSync(shots, { recursive: true });
const { chromium } = await import('playwright-core');

async function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  });
}

async function framesDecoded(page) {
  return page.evaluate(() => document.querySelector('video')?.getVideoPlaybackQuality?.().totalVideoFrames ?? 0);
}

test('first account, sign-in, library, game and stream', { timeout: 120_000 }, async () => {
  const browser = await launch();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(base);

    await page.waitForSelector('.card');
    const status = await page.evaluate(() => fetch('/api/status').then((r) => r.json()));
    if (status.needsSetup) {
      // From the PC itself no setup code is asked for.
      await page.waitForSelector('text=Create account');
      assert.equal(await page.locator('text=Setup code').count(), 0);
      await page.getByLabel('Your name').fill(user);
      await page.getByLabel('Password').fill(password);
      await page.click('text=Create account');
      await page.waitForSelector('.topbar');
    } else {
      await page.waitForSelector('.profile, .topbar');
    }

    if (await page.locator('.topbar').count()) {
      await page.goto(`${base}/account`);
      await page.click('text=Sign out of this device');
    }
    await page.waitForSelector('.profile');
    await page.screenshot({ path: `${shots}signin.png` });
    await page.click(`.profile:has-text("${user}")`);
    await page.getByLabel('Password').fill(password);
    await page.click('button:has-text("Sign in")');

    await page.waitForSelector('.tile', { timeout: 30_000 });
    const withArt = await page.evaluate(() =>
      [...document.querySelectorAll('.tile img')].filter((i) => i.complete && i.naturalWidth > 0).length);
    assert.ok(withArt > 0, 'at least one game shows its art');
    await page.screenshot({ path: `${shots}library.png` });

    await page.locator('.tile').first().click();
    await page.waitForSelector('button.play');
    await page.screenshot({ path: `${shots}game.png` });
    await page.click('button.play');

    // The PC waits for the game to fill the screen; the show-now button starts the picture.
    const showNow = page.locator('text=Show the screen now');
    await Promise.race([
      showNow.waitFor({ timeout: 30_000 }).then(() => showNow.click()),
      page.waitForSelector('.player.is-playing', { timeout: 30_000 }),
    ]);
    await page.waitForSelector('.player.is-playing', { timeout: 30_000 });
    const before = await framesDecoded(page);
    await page.waitForTimeout(2000);
    const after = await framesDecoded(page);
    assert.ok(after > before, `decoded frames rise (${before} → ${after})`);
    await page.screenshot({ path: `${shots}player.png` });

    await page.mouse.move(300, 300);
    await page.click('text=← Stop');
    await page.waitForURL(/\/games\/\d+$/);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('player on a phone shows the on-screen controller', { timeout: 90_000 }, async () => {
  const browser = await launch();
  try {
    const ctx = await browser.newContext({ viewport: { width: 780, height: 360 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    const page = await ctx.newPage();
    await page.goto(`${base}/signin`);
    await page.click(`.profile:has-text("${user}")`);
    await page.getByLabel('Password').fill(password);
    await page.click('button:has-text("Sign in")');
    await page.waitForSelector('.tile', { timeout: 30_000 });
    const href = await page.locator('.tile').first().getAttribute('href');
    await page.goto(`${base}${href.replace('/games/', '/play/')}`);
    const showNow = page.locator('text=Show the screen now');
    await Promise.race([
      showNow.waitFor({ timeout: 30_000 }).then(() => showNow.tap()),
      page.waitForSelector('.touch-controls', { timeout: 30_000 }),
    ]);
    await page.waitForSelector('.touch-controls', { timeout: 30_000 });
    await page.screenshot({ path: `${shots}player-phone.png` });
  } finally {
    await browser.close();
  }
});

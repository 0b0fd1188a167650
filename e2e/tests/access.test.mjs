// The household password in a real browser: the login page (also without script), playing
// and in-page navigation after a login, a session that ends during in-page navigation, the
// Abmelden button, and the "Zugang" panel setting a password and making an API key.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launchBrowser, newPage, row, startServer, waitForPlaying } from '../lib/harness.mjs';

const PASSWORD = 'Testpasswort 1';

async function withServer(options, fn) {
  const server = await startServer(options);
  const browser = await launchBrowser();
  try {
    await fn(server, browser);
  } finally {
    await browser.close();
    await server.stop();
  }
}

test('log in, play, navigate in the page; an ended session leads back to the login', async () => {
  await withServer({ password: PASSWORD }, async (server, browser) => {
    // A fresh context: no session yet.
    const context = await browser.newContext({ baseURL: server.baseURL });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));

    await page.goto('/?view=tracks');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(new URL(page.url()).searchParams.get('next'), '/?view=tracks');
    await page.fill('input[name=password]', 'falsch-falsch');
    await page.click('button[type=submit]');
    assert.equal(await page.locator('.login .error').textContent(), 'Das Passwort ist falsch.');
    await page.fill('input[name=password]', PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForURL((u) => u.pathname === '/' && u.search === '?view=tracks');

    const button = row(page, 'Zweiter Titel').locator('button[data-track]');
    const id = JSON.parse(await button.getAttribute('data-track')).id;
    await button.click();
    await waitForPlaying(page, '/stream/' + id);

    // In-page navigation keeps the player going.
    await page.locator('header nav a[href="/?view=albums"]').click();
    await page.waitForFunction(() => new URL(location.href).search === '?view=albums');
    await waitForPlaying(page, '/stream/' + id, 0.5);

    // The session ends elsewhere (a logout with the same cookie); the next in-page navigation
    // goes to the login page, which brings the user back afterwards.
    const cookie = (await context.cookies()).find((c) => c.name === 'qd_session');
    assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Lax');
    const out = await fetch(server.baseURL + '/logout', {
      method: 'POST',
      redirect: 'manual',
      headers: { Cookie: `qd_session=${cookie.value}` },
    });
    assert.equal(out.status, 303);
    await page.locator('header nav a[href="/?view=favorites"]').click();
    await page.waitForURL((u) => u.pathname === '/login');
    assert.equal(new URL(page.url()).searchParams.get('next'), '/?view=favorites');
    await page.fill('input[name=password]', PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForURL((u) => u.pathname === '/' && u.search === '?view=favorites');

    // Abmelden ends the session.
    await page.locator('header form.logout button').click();
    await page.waitForURL((u) => u.pathname === '/login');
    const api = await page.evaluate(async () => (await fetch('/api/playlists')).status);
    assert.equal(api, 401);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

test('the login page works without the page script', async () => {
  await withServer({ password: PASSWORD }, async (server, browser) => {
    const context = await browser.newContext({ baseURL: server.baseURL, javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto('/settings');
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.fill('input[name=password]', PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForURL((u) => u.pathname === '/settings');
    assert.equal(await page.locator('main [data-tab=access]').textContent(), 'Zugang');
    await context.close();
  });
});

test('Zugang: set the first password from this machine, then make and revoke an API key', async () => {
  await withServer({ password: '' }, async (server, browser) => {
    const { page, errors } = await newPage(browser, server.baseURL);
    await page.goto('/settings#access');
    const set = page.locator('form[data-access-form=set]');
    await set.locator('input[name=password]').fill(PASSWORD);
    await set.locator('input[name=confirm]').fill(PASSWORD + 'x');
    await set.locator('button').click();
    await page.waitForFunction(() =>
      document.querySelector('form[data-access-form=set] .access-message').textContent.includes('stimmen nicht'));
    await set.locator('input[name=confirm]').fill(PASSWORD);
    await Promise.all([page.waitForEvent('load'), set.locator('button').click()]);

    // The page reloads locked, with this browser logged in.
    await page.locator('form[data-access-form=change]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('header form.logout button').textContent(), 'Abmelden');
    assert.equal((await fetch(server.baseURL + '/api/playlists')).status, 401);

    await page.locator('main [data-tab=access]').click();
    const keyForm = page.locator('form[data-access-form=key]');
    await keyForm.locator('input[name=name]').fill('Handy');
    await keyForm.locator('button').click();
    const shown = keyForm.locator('.new-key code');
    await shown.waitFor();
    const key = await shown.textContent();
    assert.match(key, /^qdk_[0-9a-f]{64}$/);
    const withKey = await fetch(server.baseURL + '/api/playlists', { headers: { Authorization: 'Bearer ' + key } });
    assert.equal(withKey.status, 200);

    await page.locator('.api-keys li', { hasText: 'Handy' }).locator('[data-revoke-key]').click();
    await page.locator('.api-keys li').waitFor({ state: 'detached' });
    const revoked = await fetch(server.baseURL + '/api/playlists', { headers: { Authorization: 'Bearer ' + key } });
    assert.equal(revoked.status, 401);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
});

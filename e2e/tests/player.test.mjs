// The player in a real browser: playing from the stream, progress reports, previous and next,
// the end of a track with "Weiterspielen" off, in-page navigation that keeps the same audio element playing, history,
// and resuming after a full load of the settings page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { audioState, newPage, row, useServer, waitForPlaying } from '../lib/harness.mjs';

const env = useServer();

// trackId reads the id of the row's record from its play button.
async function trackId(page, title) {
  const data = await row(page, title).locator('button[data-track]')
    .getAttribute('data-track');
  return JSON.parse(data).id;
}

async function playRow(page, title) {
  const id = await trackId(page, title);
  await row(page, title).locator('button[data-track]').click();
  await waitForPlaying(page, '/stream/' + id);
  return id;
}

test('a new tab has an empty player that ignores play/pause', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/');
  assert.equal(await page.locator('#nowTitle').textContent(), 'Nichts läuft');
  assert.equal(await page.locator('#nowArtist').textContent(), 'Wähle einen Titel');
  await page.locator('#player-toggle').click();
  const s = await audioState(page);
  assert.equal(s.src, null);
  assert.equal(s.paused, true);
  assert.equal(await page.locator('#player-toggle').textContent(), '▶');
  await page.context().close();
});

test('playing a track streams it and shows it in the bar', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  const id = await playRow(page, 'Zweiter Titel');
  assert.equal(await page.locator('#nowTitle').textContent(), 'Zweiter Titel');
  assert.equal(await page.locator('#nowArtist').textContent(), 'Band · Debut');
  assert.equal(await page.locator('#player-toggle').textContent(), '❚❚');
  assert.match(await page.locator('.player-art').getAttribute('style'), new RegExp(`/cover/${id}`));
  await page.waitForFunction(() => document.getElementById('player-duration').textContent === '0:30');

  await page.locator('#player-toggle').click();
  await page.waitForFunction(() => document.getElementById('audio').paused);
  // The label follows the element's "pause" event, which comes a task after paused is set.
  await page.waitForFunction(() => document.getElementById('player-toggle').textContent === '▶');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('progress is reported every 15 seconds while a track plays', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.clock.install();
  await page.goto('/?view=tracks');
  const id = await playRow(page, 'Eins');
  const report = page.waitForRequest((r) => r.url().endsWith(`/api/tracks/${id}/progress`));
  await page.clock.runFor(15000);
  const req = await report;
  assert.equal(req.method(), 'PUT');
  assert.equal(req.headers()['content-type'], 'application/json');
  const body = JSON.parse(req.postData());
  assert.equal(body.completed, false);
  assert.ok(body.position > 0, `position ${body.position}`);
  await page.context().close();
});

test('previous restarts after 5 seconds, else goes back; next goes forward', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  const first = await trackId(page, 'Erster Titel');
  const second = await playRow(page, 'Zweiter Titel');
  await page.locator('#player-next').click();
  const third = await trackId(page, 'Dritter Titel');
  await waitForPlaying(page, '/stream/' + third);

  await page.locator('#player-prev').click();
  await waitForPlaying(page, '/stream/' + second);

  await page.evaluate(() => { document.getElementById('audio').currentTime = 6; });
  await page.waitForFunction(() => document.getElementById('audio').currentTime > 6);
  await page.locator('#player-prev').click();
  await page.waitForFunction(() => document.getElementById('audio').currentTime < 5);
  assert.equal((await audioState(page)).src, '/stream/' + second);

  await page.locator('#player-prev').click();
  await waitForPlaying(page, '/stream/' + first);
  await page.context().close();
});

test('with "Weiterspielen" off the end of a track reports completion and stops', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  await page.locator('#player-continue').uncheck();
  const id = await playRow(page, 'Erster Titel');
  const done = page.waitForRequest((r) => r.url().endsWith(`/api/tracks/${id}/progress`) &&
    JSON.parse(r.postData()).completed === true);
  await page.evaluate(() => {
    const a = document.getElementById('audio');
    a.currentTime = a.duration - 0.5;
  });
  const req = await done;
  assert.deepEqual(JSON.parse(req.postData()), { position: 0, completed: true });
  await page.waitForFunction(() => document.getElementById('audio').ended);
  const s = await audioState(page);
  assert.equal(s.src, '/stream/' + id);
  assert.equal(s.paused, true);
  // The switch is remembered in the browser.
  await page.reload();
  assert.equal(await page.locator('#player-continue').isChecked(), false);
  await page.context().close();
});

test('moving between views keeps the same audio playing; back and forward swap in-page', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  const id = await playRow(page, 'Love Song');
  await page.evaluate(() => { window.__audio = document.getElementById('audio'); });
  const historyBefore = await page.evaluate(() => history.length);

  await page.locator('header nav a', { hasText: 'Hörbücher' }).click();
  await page.waitForURL('**/?view=audiobooks');
  await page.locator('main h1', { hasText: 'Hörbücher' }).waitFor();
  // While music plays the tab names it; the view's own title comes back with a pause.
  assert.equal(await page.title(), 'Love Song – Anna');
  await page.evaluate(() => { document.getElementById('audio').pause(); });
  await page.waitForFunction(() => document.title === 'Hörbücher · quaverdeck');
  await page.evaluate(() => document.getElementById('audio').play());
  assert.equal(await page.evaluate(() => history.length), historyBefore + 1);
  const t0 = (await audioState(page)).time;
  await waitForPlaying(page, '/stream/' + id, t0 + 0.5);
  assert.equal(await page.evaluate(() => window.__audio === document.getElementById('audio')), true);

  await page.locator('header nav a', { hasText: 'Playlisten' }).click();
  await page.locator('main h1', { hasText: 'Playlisten' }).waitFor();
  await page.goBack();
  await page.locator('main h1', { hasText: 'Hörbücher' }).waitFor();
  assert.match(page.url(), /\/\?view=audiobooks$/);
  await page.goBack();
  await page.locator('main h1', { hasText: 'Alle Titel' }).waitFor();
  await page.goForward();
  await page.locator('main h1', { hasText: 'Hörbücher' }).waitFor();
  assert.equal(await page.evaluate(() => window.__audio === document.getElementById('audio')), true);
  const t1 = (await audioState(page)).time;
  await waitForPlaying(page, '/stream/' + id, t1 + 0.3);

  // Ctrl-click is left to the browser (a new tab), and the page stays where it is.
  const popup = page.context().waitForEvent('page');
  await page.locator('header nav a', { hasText: 'Alben' }).click({ modifiers: ['Control'] });
  await (await popup).close();
  assert.match(page.url(), /\/\?view=audiobooks$/);
  await page.context().close();
});

test('a full load of the settings page resumes the track from the saved state', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  const id = await playRow(page, 'Dritter Titel');
  await page.evaluate(() => { window.__sameDocument = true; });
  await waitForPlaying(page, '/stream/' + id, 2);
  await page.locator('header nav a', { hasText: 'Einstellungen' }).click();
  await page.waitForURL('**/settings**');
  await page.locator('[data-tab="library"]').waitFor();
  assert.equal(await page.evaluate(() => window.__sameDocument), undefined, 'a full load');
  await waitForPlaying(page, '/stream/' + id, 2);
  assert.equal(await page.locator('#nowTitle').textContent(), 'Dritter Titel');
  assert.equal(await page.locator('#nowArtist').textContent(), 'Band · Debut');
  const saved = await page.evaluate(() => JSON.parse(sessionStorage.getItem('quaverDeckPlayerState')));
  assert.equal(saved.src, '/stream/' + id);
  assert.equal(saved.current.id, id);
  assert.deepEqual(saved.queue, []);
  await page.context().close();
});

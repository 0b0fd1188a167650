// Audiobooks in a real browser: the book card (its folder has a blank and '&') opens the
// chapters in natural order; a book page loaded in full reports chapter progress, stores the
// position on pause and moves on to the next chapter at the end of one. (The normal path,
// reached by in-page navigation, is daily.test.mjs.)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { audioState, newPage, useServer, waitForPlaying } from '../lib/harness.mjs';

const env = useServer();

const BOOK = 'Mein Buch & Co';

async function chapterIds(page) {
  return page.locator('main [data-chapter]').evaluateAll((els) =>
    els.map((el) => JSON.parse(el.getAttribute('data-chapter')).id));
}

test('the book card opens its chapters in natural order', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=audiobooks');
  const card = page.locator('main a.card', { hasText: BOOK });
  assert.match(await card.textContent(), /3 Kapitel · 0:0[89]/);
  assert.match(await card.textContent(), /0 von 3 abgeschlossen/);
  await card.click();
  await page.locator('main h1', { hasText: BOOK }).waitFor();
  assert.match(page.url(), /\/\?view=audiobooks&book=.*Mein\+Buch\+%26\+Co$/);
  assert.deepEqual(await page.locator('main .chapter b').allTextContents(),
    ['Kapitel 1', 'Kapitel 2', 'Kapitel 10']);
  assert.deepEqual(await page.locator('main .chapter small').allTextContents(),
    ['Kapitel 1.mp3', 'Kapitel 2.mp3', 'Kapitel 10.mp3']);
  assert.equal(await page.locator('main a.back').textContent(), '← Alle Hörbücher');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a book page loaded in full reports chapter progress and advances', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.clock.install();
  await page.goto('/?view=audiobooks');
  const href = await page.locator('main a.card', { hasText: BOOK }).getAttribute('href');
  await page.goto(href);
  const [first, second] = await chapterIds(page);

  await page.locator('main .chapter', { hasText: 'Kapitel 1' }).first().locator('button[data-chapter]').click();
  await waitForPlaying(page, '/audiobook-stream/' + first, 0.2);
  assert.equal(await page.locator('#nowTitle').textContent(), 'Kapitel 1');
  assert.equal(await page.locator('#nowArtist').textContent(), `${BOOK} · Kapitel 1 von 3`);
  assert.equal(await page.locator('.player-art').getAttribute('style') ?? '', '');

  // The chapter timer reports while the chapter plays.
  const timed = page.waitForRequest((r) =>
    r.url().endsWith(`/api/audiobook-chapters/${first}/progress`));
  await page.clock.runFor(10000);
  const req = await timed;
  assert.equal(req.method(), 'PUT');
  assert.equal(req.headers()['content-type'], 'application/json');
  assert.equal(JSON.parse(req.postData()).completed, false);

  // Pausing stores the position at once.
  const paused = page.waitForRequest((r) =>
    r.url().endsWith(`/api/audiobook-chapters/${first}/progress`));
  await page.locator('#player-toggle').click();
  await page.waitForFunction(() => document.getElementById('audio').paused);
  const at = (await audioState(page)).time;
  const body = JSON.parse((await paused).postData());
  assert.equal(body.completed, false);
  assert.ok(Math.abs(body.position - at) < 0.05, `${body.position} against ${at}`);

  // The end of the chapter reports completion and starts the next one.
  const completed = page.waitForRequest((r) =>
    r.url().endsWith(`/api/audiobook-chapters/${first}/progress`) &&
    JSON.parse(r.postData()).completed === true);
  await page.locator('#player-toggle').click();
  assert.deepEqual(JSON.parse((await completed).postData()), { position: 0, completed: true });
  await waitForPlaying(page, '/audiobook-stream/' + second, 0.1);
  assert.equal(await page.locator('#nowArtist').textContent(), `${BOOK} · Kapitel 2 von 3`);

  // The completed chapter shows on the book card.
  await page.goto('/?view=audiobooks');
  assert.match(await page.locator('main a.card', { hasText: BOOK }).textContent(), /1 von 3 abgeschlossen/);
  await page.context().close();
});

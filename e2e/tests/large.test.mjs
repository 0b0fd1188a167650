// A library whose track page is longer than one piece of a streamed reply: the browser must get
// every row of the chunked page, both on a full load and through in-page navigation, and the
// page must stay usable.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, row, useServer } from '../lib/harness.mjs';

// 4,000 rows of about 600 bytes each: a page of several pieces. Their album artist sorts them
// after the scanned tracks; their files do not exist, which the page does not need to know.
const extra = 4000;
const env = useServer({
  sql: `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<${extra})
    INSERT INTO tracks(path,filename,title,artist,album_artist,album,duration,size,modified_at,
      added_at)
    SELECT '/nowhere/' || i || '.mp3', i || '.mp3', 'Füllstück ' || i, 'Zeta', 'Zeta', 'Masse',
      200.5, 1, 1, 1 FROM n;`,
});

test('a track page longer than one piece arrives whole and is usable', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  const response = await page.goto('/?view=tracks');
  assert.equal(response.headers()['transfer-encoding'], 'chunked');
  const rows = page.locator('main .track');
  const total = await rows.count();
  assert.equal(total, extra + 7);
  assert.match(await page.locator('.stats').textContent(), new RegExp(`^${extra + 7} Titel`));
  // The start-up script ran over the whole list: every row has its add button, and the last
  // row's record is intact.
  assert.equal(await page.locator('main .track .playlist-add').count(), total);
  const last = rows.last();
  const record = JSON.parse(await last.locator('button[data-track]').getAttribute('data-track'));
  assert.equal(record.Title, await last.locator('b').textContent());
  assert.match(record.Title, /^Füllstück \d+$/);
  // A scanned track plays from it.
  await row(page, 'Erster Titel').locator('button[data-track]').click();
  await page.waitForFunction(() => document.getElementById('audio').src.includes('/stream/'));
  assert.equal(await page.locator('#nowTitle').textContent(), 'Erster Titel');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('in-page navigation takes in the whole chunked page', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/');
  await page.evaluate(() => { window.__sameDocument = true; });
  await page.locator('header nav a', { hasText: 'Titel' }).click();
  await page.waitForURL('**/?view=tracks');
  await page.waitForFunction((n) => document.querySelectorAll('main .track').length === n, extra + 7);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.equal(await page.locator('main .track .playlist-add').count(), extra + 7);
  assert.deepEqual(errors, []);
  await page.context().close();
});

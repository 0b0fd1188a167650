// The library views in a real browser: the album grid with its covers, an album's tracks (the
// compilation case), search, favourites, and hostile tags that must stay text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, row, useServer } from '../lib/harness.mjs';

const env = useServer();

const rowTitles = (page) => page.locator('main .track b').allTextContents();

test('album grid shows every album with a cover that loads', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/');
  assert.equal(await page.locator('main h1').textContent(), 'Alben');
  const cards = page.locator('main a.card');
  assert.equal(await cards.count(), 4);
  assert.match(await page.locator('.stats').textContent(), /^7 Titel · 4 Künstler · 4 Alben$/);

  // The first track of "Debut" has no cover of its own, yet its card shows one; so does the
  // compilation's.
  for (const album of ['Debut', 'Hits 2020']) {
    const img = cards.filter({ hasText: album }).locator('img');
    await img.scrollIntoViewIfNeeded();
    await page.waitForFunction((el) => el.complete, await img.elementHandle());
    assert.ok(await img.evaluate((el) => el.naturalWidth > 0), `${album} cover loaded`);
  }
  assert.equal(await cards.filter({ hasText: 'Solo' }).locator('img').count(), 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a compilation card opens all of its tracks in-page', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/');
  await page.evaluate(() => { window.__sameDocument = true; });
  const historyBefore = await page.evaluate(() => history.length);
  await page.locator('main a.card', { hasText: 'Hits 2020' }).click();
  await page.waitForURL('**/?view=tracks&artist=Various+Artists&album=Hits+2020');
  await page.locator('main h1', { hasText: 'Hits 2020' }).waitFor();
  assert.deepEqual(await rowTitles(page), ['Eins', 'Zwei']);
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.equal(await page.evaluate(() => history.length), historyBefore + 1);
  assert.equal(await page.title(), 'Bibliothek · quaverdeck');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('search finds tracks and keeps the view', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  assert.equal(await page.locator('main .track').count(), 7);
  await page.evaluate(() => { window.__sameDocument = true; });
  const fetched = page.waitForRequest((r) => r.url().endsWith('/?q=love&view=tracks'));
  await page.locator('form.search input[name=q]').fill('love');
  await page.locator('form.search button').click();
  const req = await fetched;
  assert.equal(req.headers()['x-requested-with'], 'QuaverDeck');
  await page.waitForURL('**/?q=love&view=tracks');
  await page.locator('main h1', { hasText: 'Alle Titel' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('main .track').length === 1);
  assert.deepEqual(await rowTitles(page), ['Love Song']);
  assert.equal(await page.locator('form.search input[name=q]').inputValue(), 'love');
  assert.equal(await page.evaluate(() => window.__sameDocument), true);

  await page.locator('form.search input[name=q]').fill('nichts passt');
  await page.locator('form.search button').click();
  await page.locator('main .empty', { hasText: 'Keine Treffer für „nichts passt“' }).waitFor();
  await page.context().close();
});

test('stars toggle favourites and the favourites view lists them', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=favorites');
  assert.equal(await page.locator('main .track').count(), 0);
  // Without favourites the view explains the star.
  assert.match(await page.locator('main .empty').textContent(), /^Noch keine Favoriten\. Tippe bei einem Titel auf ★/);

  await page.goto('/?view=tracks');
  const star = row(page, 'Zwei').locator('button[onclick^="favorite"]');
  assert.equal(await star.getAttribute('class'), 'fav');
  const posted = page.waitForResponse((r) => /\/api\/tracks\/\d+\/favorite$/.test(r.url()));
  const starHandle = await star.elementHandle();
  await star.click();
  assert.equal((await posted).request().method(), 'POST');
  await page.waitForFunction((el) => el.classList.contains('on'), starHandle);

  await page.locator('header nav a', { hasText: 'Favoriten' }).click();
  await page.locator('main h1', { hasText: 'Favoriten' }).waitFor();
  assert.deepEqual(await rowTitles(page), ['Zwei']);
  const favStar = await row(page, 'Zwei').locator('button.on').elementHandle();
  await favStar.click();
  await page.waitForFunction((el) => !el.classList.contains('on'), favStar);
  await page.reload();
  assert.equal(await page.locator('main .track').count(), 0);
  await page.context().close();
});

test('hostile tags render as text and never run', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  for (const url of ['/?view=tracks', '/?view=tracks&q=%3C%2Fscript%3E', '/']) {
    await page.goto(url);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, url);
  }
  await page.goto('/?view=tracks');
  const evil = page.locator('main .track', { hasText: 'window.__pwned=1' });
  assert.equal(
    await evil.locator('b').textContent(),
    '</script><script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">',
  );
  assert.equal(await evil.locator('small').textContent(), 'O\'Brien "Q" & Co');
  assert.equal(await evil.locator('span').first().textContent(), 'Böse <b>Sachen</b>');

  // Its record reaches the player intact, and the album card of its album opens it.
  await evil.locator('button[data-track]').click();
  await page.waitForFunction(() => document.getElementById('nowTitle').textContent.includes('__pwned=1'));
  assert.equal(await page.locator('#nowArtist').textContent(), 'O\'Brien "Q" & Co · Böse <b>Sachen</b>');
  await page.locator('header nav a', { hasText: 'Alben' }).click();
  await page.locator('main a.card', { hasText: 'Sachen' }).click();
  await page.locator('main h1', { hasText: 'Böse <b>Sachen</b>' }).waitFor();
  assert.equal(await page.locator('main .track').count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await page.context().close();
});

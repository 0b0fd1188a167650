// The album page and the artist view in a real browser: an album with its cover, artist, year,
// length and discs, played in order and shuffled; the list of album artists with their album
// counts and an artist's page, reached from the navigation, the album's artist, the album
// cards and the track rows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, useServer, waitForPlaying } from '../lib/harness.mjs';

// "Debut" becomes a double album of 2004: the third track is the first of the second disc.
const env = useServer({
  sql: `UPDATE tracks SET year=2004, disc_number=1 WHERE album='Debut';
        UPDATE tracks SET disc_number=2, track_number=1 WHERE title='Dritter Titel';`,
});

test('an album page shows its cover, facts and discs and plays in order or shuffled', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/');
  await page.locator('main a.card', { hasText: 'Debut' }).click();
  await page.locator('main h1', { hasText: 'Debut' }).waitFor();

  const cover = page.locator('main .album-cover img');
  await page.waitForFunction((el) => el.complete, await cover.elementHandle());
  assert.ok(await cover.evaluate((el) => el.naturalWidth > 0));
  assert.equal(await page.locator('main .album-meta').textContent(), 'Band · 2004');
  assert.equal(await page.locator('main .album-facts').textContent(), '3 Titel · 1:30');
  // Disc headings, each before its tracks, with the tracks' numbers.
  const order = await page.locator('main h2.disc, main .track').evaluateAll((els) =>
    els.map((el) => (el.matches('h2') ? el.textContent
      : el.querySelector('.no').textContent + ' ' + el.querySelector('b').textContent)));
  assert.deepEqual(order, ['CD 1', '1 Erster Titel', '2 Zweiter Titel', 'CD 2', '1 Dritter Titel']);

  const ids = await page.locator('main [data-track]').evaluateAll((bs) =>
    bs.map((b) => JSON.parse(b.getAttribute('data-track')).id));
  await page.getByRole('button', { name: 'Alle abspielen' }).click();
  await waitForPlaying(page, '/stream/' + ids[0]);

  // Shuffled: the player's queue is the album's tracks in some order, starting with its first.
  await page.getByRole('button', { name: 'Zufällig' }).click();
  const queue = await page.evaluate(() =>
    trackQueue.items.map((b) => JSON.parse(b.getAttribute('data-track')).id));
  assert.deepEqual([...queue].sort(), [...ids].sort());
  await waitForPlaying(page, '/stream/' + queue[0], 0.1);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the artist view lists album artists and leads to their albums', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/');
  await page.locator('header nav a', { hasText: 'Künstler' }).click();
  await page.waitForURL('**/?view=artists');
  await page.locator('main h1', { hasText: 'Künstler' }).waitFor();
  const entries = await page.locator('main a.artist').evaluateAll((as) =>
    as.map((a) => a.querySelector('b').textContent + ': ' + a.querySelector('small').textContent));
  assert.deepEqual(entries, ['Anna: 1 Album', 'Band: 1 Album', 'O\'Brien "Q" & Co: 1 Album',
    'Various Artists: 1 Album']);
  assert.equal(await page.locator('header nav a.active').textContent(), 'Künstler');

  await page.locator('main a.artist', { hasText: 'Various Artists' }).click();
  await page.locator('main h1', { hasText: 'Various Artists' }).waitFor();
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Hits 2020']);
  const img = page.locator('main a.card img');
  await page.waitForFunction((el) => el.complete, await img.elementHandle());
  assert.ok(await img.evaluate((el) => el.naturalWidth > 0), 'the card names a covered track');

  // From an album page, its artist's name leads to the artist's page.
  await page.locator('main a.card', { hasText: 'Hits 2020' }).click();
  await page.locator('main h1', { hasText: 'Hits 2020' }).waitFor();
  await page.locator('main .album-meta a', { hasText: 'Various Artists' }).click();
  await page.waitForURL('**/?view=artists&artist=Various+Artists');
  await page.locator('main a', { hasText: '← Alle Künstler' }).click();
  await page.locator('main a.artist').first().waitFor();

  // So do the artists' names on the album cards and in the track rows.
  const artistIs = (name) => page.waitForURL((u) => u.searchParams.get('artist') === name &&
    u.searchParams.get('view') === 'artists');
  await page.locator('header nav a', { hasText: 'Alben' }).click();
  await page.locator('main a.card small', { hasText: 'Various Artists' }).click();
  await artistIs('Various Artists');
  await page.locator('main h1', { hasText: 'Various Artists' }).waitFor();
  await page.locator('header nav a', { hasText: 'Titel' }).click();
  await page.locator('main .track small', { hasText: 'Band' }).first().click();
  await artistIs('Band');
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Debut']);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The online-metadata panel of an album page in a real browser, against a local stand-in for
// the MusicBrainz web service and the Cover Art Archive: search, the result lines, the error
// and empty states, applying a result with its cover, and the reloaded page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, newPage, startServer } from '../lib/harness.mjs';

let fake;
let fakeURL;
let server;
let browser;
const received = [];
const coverBytes = fs.readFileSync(path.join(process.env.QD_MEDIA || '', 'cover.jpg'));

// Replies in the shapes of the real services.
function releaseGroups(groups) {
  return {
    created: '2026-12-15T08:00:00.000Z',
    count: groups.length,
    offset: 0,
    'release-groups': groups.map((g) => ({
      id: g.id,
      'type-id': 'f529b476-6e62-324f-b0aa-1f3e33d313fc',
      score: g.score,
      count: 1,
      title: g.title,
      ...(g.date ? { 'first-release-date': g.date } : {}),
      ...(g.type ? { 'primary-type': g.type } : {}),
      'artist-credit': g.artist ? [{ name: g.artist, artist: { id: 'a-1', name: g.artist } }] : [],
      releases: [{ id: 'r-1', title: g.title, status: 'Official' }],
    })),
  };
}

function answer(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
}

function serveFake(req, res) {
  const url = new URL(req.url, 'http://fake');
  received.push({ path: url.pathname, query: url.searchParams.get('query'), headers: req.headers });
  if (url.pathname === '/ws/2/release-group/') {
    const query = url.searchParams.get('query') || '';
    if (query.includes('"Debut"')) return answer(res, 503, 'text/plain', 'busy');
    if (query.includes('"Hits 2020"')) return answer(res, 200, 'application/json', JSON.stringify(releaseGroups([])));
    return answer(res, 200, 'application/json', JSON.stringify(releaseGroups([
      { id: 'rg-solo-1', title: 'Solo (Remastered)', artist: 'Anna Beispiel', date: '2019-06-01', type: 'Album', score: 100 },
      { id: 'rg-solo-2', title: 'Solo Live', artist: '', date: '', type: '', score: 71 },
    ])));
  }
  if (url.pathname === '/release-group/rg-solo-1') {
    return answer(res, 200, 'application/json', JSON.stringify({
      images: [{
        approved: true, back: false, comment: '', edit: 1, front: true, id: 1,
        image: `${fakeURL}/img/full.jpg`,
        thumbnails: { 250: `${fakeURL}/img/250.jpg`, 500: `${fakeURL}/img/500.jpg` },
        types: ['Front'],
      }],
      release: 'https://musicbrainz.org/release/r-1',
    }));
  }
  if (url.pathname === '/img/500.jpg') return answer(res, 200, 'image/jpeg', coverBytes);
  return answer(res, 404, 'text/plain', 'not found');
}

before(async () => {
  fake = http.createServer(serveFake);
  await new Promise((resolve) => fake.listen(0, '127.0.0.1', resolve));
  fakeURL = `http://127.0.0.1:${fake.address().port}`;
  server = await startServer({ args: ['-musicbrainz-url', fakeURL, '-coverart-url', fakeURL] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await new Promise((resolve) => fake?.close(resolve) ?? resolve());
});

const searchButton = (page) => page.getByRole('button', { name: 'MusicBrainz durchsuchen' });

test('an album page searches, applies a result with its cover after asking, and shows it', async () => {
  const { page, errors, nextDialog } = await newPage(browser, server.baseURL);
  const address = '/?view=tracks&artist=Anna&album=Solo';
  await page.goto(address);

  // The panel sits right before the track list.
  const panel = page.locator('#meta-panel');
  assert.equal(await page.locator('main #meta-panel + section.tracks').count(), 1);
  assert.equal(await panel.locator('h2').textContent(), 'Online-Metadaten');
  assert.match(await panel.textContent(), /Albumdaten und Cover über MusicBrainz und das Cover Art Archive suchen\./);

  await searchButton(page).click();
  const rows = panel.locator('.meta-result');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator('b').textContent(), 'Solo (Remastered)');
  assert.equal(await rows.nth(0).locator('small').textContent(), 'Anna Beispiel · 2019-06-01 · Album · Treffer 100 %');
  assert.equal(await rows.nth(1).locator('small').textContent(), 'Treffer 71 %');
  assert.equal(await searchButton(page).isEnabled(), true);

  const search = received.find((r) => r.path === '/ws/2/release-group/');
  assert.equal(search.query, 'releasegroup:"Solo" AND artist:"Anna"');
  assert.equal(search.headers['user-agent'], 'QuaverDeck/1.0 (local music library)');

  // "Übernehmen" asks first; declining changes nothing.
  const declined = nextDialog((d) => d.dismiss());
  await rows.nth(0).getByRole('button', { name: 'Übernehmen' }).click();
  assert.match((await declined).message, /„Solo \(Remastered\) – Anna Beispiel“ übernehmen\?/);
  assert.equal(received.filter((r) => r.path === '/release-group/rg-solo-1').length, 0);

  // Accepted, it writes title, artist, year and cover and shows the album under its new
  // address, loaded in full: the tracks, the year and the new cover at once.
  const accepted = nextDialog((d) => d.accept());
  await Promise.all([
    page.waitForURL((u) => u.searchParams.get('album') === 'Solo (Remastered)'),
    rows.nth(0).getByRole('button', { name: 'Übernehmen' }).click(),
  ]);
  assert.equal((await accepted).type, 'confirm');
  await page.locator('main h1', { hasText: 'Solo (Remastered)' }).waitFor();
  assert.equal(new URL(page.url()).searchParams.get('artist'), 'Anna Beispiel');
  assert.equal(received.filter((r) => r.path === '/release-group/rg-solo-1').length, 1);
  assert.equal(received.find((r) => r.path === '/release-group/rg-solo-1').headers.accept, 'application/json');
  assert.equal(await page.locator('main .album-meta').textContent(), 'Anna Beispiel · 2019');

  const row = page.locator('main .track');
  assert.equal(await row.count(), 1);
  const track = JSON.parse(await row.locator('button[data-track]').getAttribute('data-track'));
  assert.equal(track.Album, 'Solo (Remastered)');
  assert.equal(track.AlbumArtist, 'Anna Beispiel');
  assert.equal(track.Artist, 'Anna');
  assert.equal(track.Year, 2019);
  // The grid's card names the cover with a version, so the browser fetches the new picture.
  await page.goto('/?view=albums');
  const src = await page.locator('main a.card', { hasText: 'Solo (Remastered)' }).locator('img').getAttribute('src');
  assert.match(src, /^\/cover\/\d+\?v=[0-9a-f]+$/);
  const cover = await page.evaluate(async (url) => {
    const res = await fetch(url);
    return { status: res.status, size: (await res.arrayBuffer()).byteLength };
  }, src);
  assert.deepEqual(cover, { status: 200, size: coverBytes.length });
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the panel shows the service error and the empty answer', async () => {
  const { page, errors } = await newPage(browser, server.baseURL);
  await page.goto('/?view=tracks&artist=Band&album=Debut');
  await searchButton(page).click();
  const message = page.locator('#meta-panel .meta-message');
  await message.filter({ hasText: 'Fehler:' }).waitFor();
  // The service's English error goes to the log; the page says it in German.
  assert.equal((await message.textContent()).trim(), 'Fehler: MusicBrainz ist nicht erreichbar');
  assert.equal(await searchButton(page).isEnabled(), true);

  await page.goto('/?view=tracks&artist=Various+Artists&album=Hits+2020');
  await searchButton(page).click();
  await page.locator('#meta-panel .meta-message', { hasText: 'Keine Treffer gefunden.' }).waitFor();
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('an album reached by in-page navigation has no panel', async () => {
  const { page } = await newPage(browser, server.baseURL);
  await page.goto('/');
  assert.equal(await page.locator('#meta-panel').count(), 0);
  await page.locator('main a.card', { hasText: 'Debut' }).click();
  await page.locator('main h1', { hasText: 'Debut' }).waitFor();
  assert.equal(await page.locator('#meta-panel').count(), 0);
  await page.context().close();
});

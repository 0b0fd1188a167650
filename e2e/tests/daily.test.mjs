// Daily use along the normal path: every view is reached by in-page navigation from the first
// page, never loaded in full. Listening positions of chapters are reported, stored on pause and
// kept completed; books play in order, discs included; music plays on through albums and
// playlists with the player's own queue; search knows German; the page speaks German.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { audioState, newPage, row, useServer, waitForPlaying } from '../lib/harness.mjs';

// One title with "ß", so that the search can find it as "ss".
const env = useServer({ sql: "UPDATE tracks SET title='Straße ohne Ende' WHERE title='Love Song';" });

const BOOK = 'Mein Buch & Co';

async function nav(page, label, heading) {
  await page.locator('header nav a', { hasText: label }).click();
  await page.locator('main h1', { hasText: heading ?? label }).waitFor();
}

async function openBook(page, title) {
  await nav(page, 'Hörbücher');
  await page.locator('main a.card', { hasText: title }).click();
  await page.locator('main h1', { hasText: title }).waitFor();
}

// chapters reads the records of the book page's rows.
function chapters(page) {
  return page.locator('main [data-chapter]').evaluateAll((els) =>
    els.map((el) => JSON.parse(el.getAttribute('data-chapter'))));
}

function isProgress(r, kind, id) {
  return r.method() === 'PUT' && r.url().endsWith(`/api/${kind}/${id}/progress`);
}

// A page that never loads in full after its first load: navigations that would load are
// caught by the marker left on the window.
async function start(page) {
  await page.goto('/');
  await page.evaluate(() => { window.__firstLoad = true; });
}

async function stillFirstLoad(page) {
  assert.equal(await page.evaluate(() => window.__firstLoad), true, 'no full page load');
}

test('a book reached in-page reports, advances, stores on pause and stays completed', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.clock.install();
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/progress')) sent.push(r); });
  await start(page);
  await openBook(page, BOOK);
  const [first, second] = await chapters(page);

  await page.locator('main .chapter', { hasText: 'Kapitel 1' }).first().locator('button[data-chapter]').click();
  await waitForPlaying(page, '/audiobook-stream/' + first.id, 0.5);
  assert.equal(await page.locator('main .chapter.playing b').textContent(), 'Kapitel 1');
  // The timer reports while the chapter plays.
  const timed = page.waitForRequest((r) => isProgress(r, 'audiobook-chapters', first.id));
  await page.clock.runFor(10000);
  const report = JSON.parse((await timed).postData());
  assert.equal(report.completed, false);
  assert.ok(report.position > 0, `position ${report.position}`);

  // Another view while the chapter plays: its end is reported and the next chapter starts.
  const done = page.waitForRequest((r) => isProgress(r, 'audiobook-chapters', first.id) &&
    JSON.parse(r.postData()).completed === true);
  await nav(page, 'Alben');
  assert.deepEqual(JSON.parse((await done).postData()), { position: 0, completed: true });
  await waitForPlaying(page, '/audiobook-stream/' + second.id, 0.3);
  assert.equal(await page.locator('#nowArtist').textContent(), `${BOOK} · Kapitel 2 von 3`);

  // Pause: the position is stored at once.
  const pausedReport = page.waitForRequest((r) => isProgress(r, 'audiobook-chapters', second.id));
  await page.locator('#player-toggle').click();
  await page.waitForFunction(() => document.getElementById('audio').paused);
  const at = (await audioState(page)).time;
  assert.equal(JSON.parse((await pausedReport).postData()).position, at);

  // Half a minute of an open tab with nothing playing sends nothing.
  const before = sent.length;
  await page.clock.runFor(30000);
  assert.equal(sent.length, before, 'no report while paused');

  // The book's rows, fetched anew in-page: chapter 1 completed, chapter 2 at its position.
  await openBook(page, BOOK);
  const [one, two] = await chapters(page);
  assert.equal(one.Completed, true);
  assert.equal(one.PlaybackPosition, 0);
  assert.equal(two.Completed, false);
  assert.equal(two.PlaybackPosition, at);
  assert.equal(await page.locator('main .chapter.playing b').textContent(), 'Kapitel 2');

  // Replaying the completed chapter and pausing it reports a position; it stays completed.
  await page.locator('main .chapter', { hasText: 'Kapitel 1' }).first().locator('button[data-chapter]').click();
  await waitForPlaying(page, '/audiobook-stream/' + first.id, 0.3);
  const replay = page.waitForRequest((r) => isProgress(r, 'audiobook-chapters', first.id));
  await page.locator('#player-toggle').click();
  assert.equal(JSON.parse((await replay).postData()).completed, false);
  await nav(page, 'Hörbücher');
  assert.match(await page.locator('main a.card', { hasText: BOOK }).textContent(), /1 von 3 abgeschlossen/);
  await stillFirstLoad(page);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('leaving the page stores the position of what plays', async () => {
  const { page, context } = await newPage(env.browser, env.server.baseURL);
  await start(page);
  await openBook(page, BOOK);
  const third = (await chapters(page))[2];
  await page.locator('main .chapter', { hasText: 'Kapitel 10' }).locator('button[data-chapter]').click();
  await waitForPlaying(page, '/audiobook-stream/' + third.id, 1);
  const bookURL = page.url();
  await page.goto('about:blank');
  // The report went out with the page (keepalive); a new page reads it back.
  const other = await context.newPage();
  let stored = 0;
  for (let i = 0; i < 50 && stored < 1; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 100));
    await other.goto(bookURL);
    stored = (await chapters(other)).find((c) => c.id === third.id).PlaybackPosition;
  }
  assert.ok(stored >= 1, `stored ${stored}`);
  await context.close();
});

test('a book ripped on several discs lists and plays disc by disc', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await start(page);
  await openBook(page, 'Zwei CDs');
  assert.deepEqual(await page.locator('main .chapter b').allTextContents(),
    ['Teil 1', 'Teil 2', 'Teil 3', 'Teil 4']);
  const list = await chapters(page);
  await page.locator('main .chapter', { hasText: 'Teil 2' }).locator('button[data-chapter]').click();
  await waitForPlaying(page, '/audiobook-stream/' + list[1].id, 0.2);
  // Two seconds later the next disc's first chapter plays.
  await waitForPlaying(page, '/audiobook-stream/' + list[2].id, 0.2);
  assert.equal(await page.locator('#nowTitle').textContent(), 'Teil 3');
  await stillFirstLoad(page);
  await page.context().close();
});

async function seekToEnd(page) {
  await page.evaluate(() => {
    const a = document.getElementById('audio');
    a.currentTime = a.duration - 0.4;
  });
}

async function trackIdOf(page, title) {
  return JSON.parse(await row(page, title).locator('button[data-track]').getAttribute('data-track')).id;
}

test('an album plays on with "Alle abspielen"; the queue survives other views', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await start(page);
  await page.locator('main a.card', { hasText: 'Debut' }).click();
  await page.locator('main h1', { hasText: 'Debut' }).waitFor();
  const ids = [];
  for (const t of ['Erster Titel', 'Zweiter Titel', 'Dritter Titel']) ids.push(await trackIdOf(page, t));

  await page.getByRole('button', { name: 'Alle abspielen' }).click();
  await waitForPlaying(page, '/stream/' + ids[0]);
  assert.equal(await page.locator('main .track.playing b').textContent(), 'Erster Titel');
  const completed = page.waitForRequest((r) => isProgress(r, 'tracks', ids[0]) &&
    JSON.parse(r.postData()).completed === true);
  await seekToEnd(page);
  await completed;
  await waitForPlaying(page, '/stream/' + ids[1], 0.1);
  assert.equal(await page.locator('main .track.playing b').textContent(), 'Zweiter Titel');

  // Next and previous keep to the album after moving to other views.
  await nav(page, 'Hörbücher');
  await page.locator('#player-next').click();
  await waitForPlaying(page, '/stream/' + ids[2]);
  await nav(page, 'Favoriten');
  await page.locator('#player-prev').click();
  await waitForPlaying(page, '/stream/' + ids[1]);
  // Starting another track stores the position of the one it replaces.
  await nav(page, 'Titel', 'Alle Titel');
  const left = page.waitForRequest((r) => isProgress(r, 'tracks', ids[1]));
  await row(page, 'Eins').locator('button[data-track]').click();
  assert.equal(JSON.parse((await left).postData()).completed, false);
  await stillFirstLoad(page);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a playlist plays as a whole', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await start(page);
  const ids = [];
  await nav(page, 'Titel', 'Alle Titel');
  for (const t of ['Zwei', 'Eins']) ids.push(await trackIdOf(page, t));
  await page.evaluate(async (tracks) => {
    const res = await fetch('/api/playlists', { method: 'POST', body: new URLSearchParams({ name: 'Abend' }) });
    const { id } = await res.json();
    for (const t of tracks) {
      await fetch(`/api/playlists/${id}/tracks`, { method: 'POST', body: new URLSearchParams({ track_id: String(t) }) });
    }
  }, ids);
  await nav(page, 'Playlisten');
  await page.locator('main a.card', { hasText: 'Abend' }).click();
  await page.locator('main h1', { hasText: 'Abend' }).waitFor();
  await page.getByRole('button', { name: 'Alle abspielen' }).click();
  await waitForPlaying(page, '/stream/' + ids[0]);
  await seekToEnd(page);
  await waitForPlaying(page, '/stream/' + ids[1], 0.1);
  assert.equal(await page.locator('main .row.playing b').textContent(), 'Eins');
  await stillFirstLoad(page);
  await page.context().close();
});

test('search finds umlauts and ß in any case, literally, in tracks, albums and books', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await start(page);
  const search = async (text) => {
    await page.locator('main form.search input[name=q]').fill(text);
    await page.locator('main form.search button').click();
    await page.waitForURL((u) => u.searchParams.get('q') === text);
  };

  await nav(page, 'Titel', 'Alle Titel');
  for (const [text, want] of [['STRASSE', ['Straße ohne Ende']], ['straße', ['Straße ohne Ende']],
    ['BÖSE', [null]], ['%', []], ['w_ndow', []], ['__pwned', [null]], ['"', [null]],
    ['x'.repeat(10000), []]]) {
    await search(text);
    const titles = await page.locator('main .track b').allTextContents();
    assert.equal(titles.length, want.length, `${text.slice(0, 20)}: ${titles}`);
    if (want[0]) assert.deepEqual(titles, want);
  }

  await nav(page, 'Alben');
  await search('böse');
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Böse <b>Sachen</b>']);
  await search('VARIOUS');
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Hits 2020']);
  await search('100%');
  assert.equal(await page.locator('main a.card').count(), 0);
  assert.equal(await page.locator('main .empty').textContent(), 'Keine Treffer für „100%“');

  await nav(page, 'Hörbücher');
  await search('KAPITEL 10');
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), [BOOK]);
  await search('teil');
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Zwei CDs']);
  await stillFirstLoad(page);
  await page.context().close();
});

test('the navigation marks the view; errors reach the user in German', async () => {
  const { page } = await newPage(env.browser, env.server.baseURL);
  await start(page);
  const active = () => page.locator('header nav a.active').allTextContents();
  assert.deepEqual(await active(), ['Alben']);
  await nav(page, 'Hörbücher');
  assert.deepEqual(await active(), ['Hörbücher']);
  assert.equal(await page.locator('header nav a[aria-current=page]').textContent(), 'Hörbücher');
  await nav(page, 'Playlisten');
  assert.deepEqual(await active(), ['Playlisten']);

  // A blank playlist name: the server's reply stays English, the message in the page German.
  await page.locator('#create-playlist input[name=name]').fill('   ');
  await page.locator('#create-playlist button').click();
  await page.locator('#create-playlist-error', { hasText: 'Bitte einen Namen für die Playlist eingeben' }).waitFor();

  // A report for a chapter that no longer exists says so.
  await page.evaluate(() => sendProgress('/api/audiobook-chapters/987654/progress', 3, false));
  await page.locator('#player-notice', { hasText: 'Dieses Kapitel gibt es nicht mehr' }).waitFor();
  await stillFirstLoad(page);
  await page.context().close();
});

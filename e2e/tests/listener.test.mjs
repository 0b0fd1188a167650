// The player as listeners use it: a book's speed kept on the server, the sleep timer, the skips,
// the lock-screen (Media Session) controls, the keyboard, "Weiterhören" with heard marks, and a
// single-file book with chapter marks. Phone and desktop viewports where the layout differs.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { audioState, newPage, row, useServer, waitForPlaying } from '../lib/harness.mjs';

// Positions and play times stored before the start: three books begun, in a known order.
const env = useServer({
  sql: `
    UPDATE audiobook_chapters SET playback_position=1.5,last_played=200 WHERE title='Kapitel 2';
    UPDATE audiobook_chapters SET completed=1,last_played=190 WHERE title='Kapitel 1';
    UPDATE audiobook_chapters SET playback_position=1,last_played=300 WHERE title='Teil 3';
    UPDATE audiobook_chapters SET playback_position=25,last_played=100 WHERE title='Nachtgeschichten';
  `,
});

const PHONE = { width: 390, height: 844 };
const BOOK = 'Mein Buch & Co';
const ONE_FILE = 'Nachtgeschichten';

function bookURL(book) {
  return '/?' + new URLSearchParams({ view: 'audiobooks', book: book });
}

async function bookPath(title) {
  const res = await env.server.fetch('/?view=audiobooks');
  const html = await res.text();
  // The card's link, within the card that names the book.
  const m = html.match(new RegExp('class="card" href="/\\?view=audiobooks&amp;book=([^"]*)">(?:(?!</a>)[^])*?<b>' +
    title.replace(/&/g, '&amp;') + '</b>'));
  return new URLSearchParams('b=' + m[1].replace(/&amp;/g, '&')).get('b');
}

async function openBook(page, title) {
  await page.goto(bookURL(await bookPath(title)));
  await page.locator('main h1', { hasText: title }).waitFor();
}

// setRange moves a slider as a user does: a new value and its input event.
function setRange(page, selector, value) {
  return page.locator(selector).evaluate((el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

async function playChapterRow(page, title) {
  await row(page, title, 'main .chapter').locator('button[data-chapter]').click();
  await unfoldPlayer(page);
}

// unfoldPlayer opens the full player where the bar is one compact row (a phone), so that its
// speed, timer and skips can be reached.
async function unfoldPlayer(page) {
  const unfold = page.locator('.player-expand');
  if (await unfold.isVisible()) await unfold.click();
}

test('"Weiterhören" lists begun books, latest first, and resumes the right chapter at the right second', async () => {
  // The second round finds the book the first one resumed at the top.
  const rounds = [
    { viewport: undefined, order: ['Zwei CDs', BOOK, ONE_FILE], at: 2 },
    { viewport: PHONE, order: [ONE_FILE, 'Zwei CDs', BOOK], at: 0 },
  ];
  for (const { viewport, order, at } of rounds) {
    const { page, errors } = await newPage(env.browser, env.server.baseURL, viewport);
    await page.goto('/?view=audiobooks');
    const items = page.locator('main .resume-item');
    assert.deepEqual(await items.locator('b').allTextContents(), order);
    const lines = await items.locator('small:not(.left)').allTextContents();
    assert.deepEqual(lines.slice(order.indexOf('Zwei CDs'), order.indexOf('Zwei CDs') + 2),
      ['Kapitel 3 von 4 · Teil 3', 'Kapitel 2 von 3 · Kapitel 2']);
    assert.equal(lines[at], 'Kapitel 1 von 1 · Nachtgeschichten · Die Eule');
    // Time left: what is not heard of the chapters not completed.
    const stored = Number(await items.nth(at).locator('button.resume-play').getAttribute('data-resume-at'));
    assert.ok(stored >= 25 && stored < 30, String(stored));
    assert.equal(await items.nth(at).locator('.left').textContent(), 'noch 0:' + String(Math.floor(60 - stored)));

    await items.nth(at).locator('button.resume-play').click();
    await page.locator('main h1', { hasText: ONE_FILE }).waitFor();
    await page.waitForFunction(() => !document.getElementById('audio').paused);
    assert.equal(await page.locator('#nowTitle').textContent(), ONE_FILE);
    assert.ok(Math.abs((await audioState(page)).time - stored) < 1);
    await page.waitForFunction(() => document.getElementById('nowMark').textContent === 'Die Eule');
    // Pausing stores the position, which puts the book at the top of the list.
    const paused = page.waitForRequest((r) => r.url().includes('/api/audiobook-chapters/'));
    await page.locator('#player-toggle').click();
    await paused;
    assert.deepEqual(errors, []);
    await page.context().close();
  }
});

test('a book and a chapter are marked as heard and reset, with their progress shown', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await openBook(page, BOOK);
  const summary = page.locator('main .book-progress span');
  assert.match(await summary.textContent(), /^1 von 3 Kapiteln gehört · noch 0:0[4-6]$/);
  assert.equal(await page.locator('main .chapter-progress.done').count(), 1);

  const chapter = page.locator('main .chapter', { has: page.locator('b', { hasText: 'Kapitel 10' }) });
  await chapter.locator('button.heard', { hasText: 'Als gehört markieren' }).click();
  await page.waitForFunction(() => document.querySelectorAll('main .chapter-progress.done').length === 2);
  assert.match(await summary.textContent(), /^2 von 3 Kapiteln gehört/);
  await chapter.locator('button.heard', { hasText: 'Zurücksetzen' }).click();
  await page.waitForFunction(() => document.querySelectorAll('main .chapter-progress.done').length === 1);

  await page.locator('main .book-progress button', { hasText: 'Als gehört markieren' }).click();
  await page.waitForFunction(() => /^3 von 3 Kapiteln gehört · noch 0:00$/.test(document.querySelector('main .book-progress span').textContent));
  await page.goto('/?view=audiobooks');
  assert.equal(await page.locator('main .resume-item', { hasText: BOOK }).count(), 0, 'a heard book is not resumed');
  assert.match(await page.locator('main a.card', { hasText: BOOK }).textContent(), /3 von 3 abgeschlossen/);

  await openBook(page, BOOK);
  await page.locator('main .book-progress button', { hasText: 'Zurücksetzen' }).click();
  await page.waitForFunction(() => /^0 von 3 Kapiteln gehört/.test(document.querySelector('main .book-progress span').textContent));
  assert.equal(await page.locator('main .chapter-progress.done').count(), 0);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a book keeps its speed on the server; music keeps its own in the browser', async () => {
  const path = await bookPath(BOOK);
  for (const viewport of [undefined, PHONE]) {
    const { page, errors } = await newPage(env.browser, env.server.baseURL, viewport);
    await openBook(page, BOOK);
    await playChapterRow(page, 'Kapitel 1');
    await page.locator('#player-speed-label').click();
    const stored = page.waitForRequest((r) => r.url().endsWith('/api/audiobooks/speed') && r.method() === 'PUT');
    await page.locator('[data-speed="1.5"]').click();
    assert.deepEqual(JSON.parse((await stored).postData()), { book: path, speed: 1.5 });
    assert.equal(await page.locator('#player-speed-label').textContent(), '1,5×');
    assert.equal(await page.evaluate(() => document.getElementById('audio').playbackRate), 1.5);
    assert.deepEqual(await (await env.server.fetch('/api/audiobooks/speed?book=' + encodeURIComponent(path))).json(),
      { speed: 1.5 });

    // The next load (a new browser context: nothing kept in the browser) finds it again.
    await page.context().close();
    const again = await newPage(env.browser, env.server.baseURL, viewport);
    await openBook(again.page, BOOK);
    await playChapterRow(again.page, 'Kapitel 2');
    await again.page.waitForFunction(() => document.getElementById('audio').playbackRate === 1.5);
    assert.equal(await again.page.locator('#player-speed-label').textContent(), '1,5×');

    // Music has one speed of its own: 1 until chosen, then remembered in this browser.
    await again.page.goto('/?view=tracks');
    await row(again.page, 'Love Song').locator('button[data-track]').click();
    await again.page.waitForFunction(() => !document.getElementById('audio').paused);
    assert.equal(await again.page.evaluate(() => document.getElementById('audio').playbackRate), 1);
    await unfoldPlayer(again.page);
    await again.page.locator('#player-speed-label').click();
    await setRange(again.page, '#player-speed', '1.25');
    assert.equal(await again.page.locator('#player-speed-label').textContent(), '1,25×');
    await again.page.reload();
    await row(again.page, 'Love Song').locator('button[data-track]').click();
    await again.page.waitForFunction(() => document.getElementById('audio').playbackRate === 1.25);
    assert.deepEqual(errors.concat(again.errors), []);
    await again.page.context().close();
    // The second round starts from the book's default again.
    await env.server.fetch('/api/audiobooks/speed', {
      method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ book: path, speed: 1 }),
    });
  }
});

test('the sleep timer fades out, pauses and stores the position; pausing and moving keep it, "Aus" ends it', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  // A minute of the timer lasts one second in this test.
  await page.addInitScript(() => { window.QD_MINUTE_MS = 1000; });
  await openBook(page, ONE_FILE);
  await playChapterRow(page, ONE_FILE);
  await page.waitForFunction(() => document.getElementById('audio').currentTime > 25);

  // "Aus" ends a running timer.
  await page.locator('#player-sleep').selectOption('5');
  await page.waitForFunction(() => document.getElementById('player-sleep-left').textContent !== '');
  await page.locator('#player-sleep').selectOption('0');
  assert.equal(await page.locator('#player-sleep-left').textContent(), '');

  await page.locator('#player-sleep').selectOption('5');
  // Pausing and resuming keeps the timer.
  await page.locator('#player-toggle').click();
  await page.waitForTimeout(300);
  await page.locator('#player-toggle').click();
  assert.match(await page.locator('#player-sleep-left').textContent(), /^0:0[0-5]$/);
  // It runs on across in-page navigation.
  await page.locator('header nav a', { hasText: 'Alben' }).click();
  await page.locator('main h1', { hasText: 'Alben' }).waitFor();
  assert.equal(await page.locator('#player-sleep').inputValue(), '5');
  // The last seconds fade the volume.
  await page.waitForFunction(() => document.getElementById('audio').volume < 0.5);
  const id = await page.evaluate(() => audioChapter.id);
  const reports = [];
  page.on('request', (r) => {
    if (r.url().endsWith(`/api/audiobook-chapters/${id}/progress`)) reports.push(JSON.parse(r.postData()).position);
  });
  await page.waitForFunction(() => document.getElementById('audio').paused, null, { timeout: 10000 });
  const at = (await audioState(page)).time;
  // The pause stores where it stopped (a timer's report may come before it).
  for (let i = 0; i < 50 && !reports.some((p) => Math.abs(p - at) < 0.1); i++) await page.waitForTimeout(100);
  assert.ok(reports.some((p) => Math.abs(p - at) < 0.1), `${reports} against ${at}`);
  assert.equal(await page.locator('#player-sleep').inputValue(), '0');
  assert.equal(await page.evaluate(() => document.getElementById('audio').volume), 0.8);

  // The next start resumes there.
  await openBook(page, ONE_FILE);
  await playChapterRow(page, ONE_FILE);
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  assert.ok(Math.abs((await audioState(page)).time - at) < 1);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('"Ende des Kapitels/Titels" stops at the end of the chapter instead of playing on', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await openBook(page, BOOK);
  await playChapterRow(page, 'Kapitel 2');
  await page.locator('#player-sleep').selectOption('end');
  const id = await page.evaluate(() => audioChapter.id);
  const done = page.waitForRequest((r) => r.url().endsWith(`/api/audiobook-chapters/${id}/progress`) &&
    JSON.parse(r.postData()).completed === true);
  await done;
  await page.waitForTimeout(500);
  const s = await audioState(page);
  assert.equal(s.src, '/audiobook-stream/' + id, 'the next chapter did not start');
  assert.equal(s.paused, true);
  assert.equal(await page.locator('#player-sleep').inputValue(), '0');
  assert.equal(await page.evaluate(() => document.getElementById('audio').volume), 0.8);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the skips move 15 s back and 30 s on and store a chapter position at once', async () => {
  for (const viewport of [undefined, PHONE]) {
    const { page } = await newPage(env.browser, env.server.baseURL, viewport);
    await openBook(page, ONE_FILE);
    await playChapterRow(page, ONE_FILE);
    await page.waitForFunction(() => !document.getElementById('audio').paused);
    const id = await page.evaluate(() => audioChapter.id);
    await page.evaluate(() => { document.getElementById('audio').currentTime = 2; });
    for (const [button, want] of [['#player-forward', 32], ['#player-back', 17]]) {
      const stored = page.waitForRequest((r) => r.url().endsWith(`/api/audiobook-chapters/${id}/progress`) &&
        Math.abs(JSON.parse(r.postData()).position - want) < 1.5);
      await page.locator(button).click();
      await stored;
      assert.ok(Math.abs((await audioState(page)).time - want) < 1.5);
    }
    await page.context().close();
  }
});

test('the Media Session carries what plays and its actions work', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.addInitScript(() => {
    window.__actions = {};
    window.__positions = [];
    const ms = navigator.mediaSession;
    const set = ms.setActionHandler.bind(ms);
    ms.setActionHandler = (name, fn) => { window.__actions[name] = fn; set(name, fn); };
    ms.setPositionState = (s) => { window.__positions.push(s); };
  });
  await page.goto('/?view=tracks');
  const first = row(page, 'Zweiter Titel');
  const id = JSON.parse(await first.locator('button[data-track]').getAttribute('data-track')).id;
  await first.locator('button[data-track]').click();
  await waitForPlaying(page, '/stream/' + id, 0.2);
  const meta = await page.evaluate(() => {
    const m = navigator.mediaSession.metadata;
    return { title: m.title, artist: m.artist, album: m.album, artwork: m.artwork.map((a) => [new URL(a.src).pathname, a.sizes]) };
  });
  assert.deepEqual(meta, {
    title: 'Zweiter Titel', artist: 'Band', album: 'Debut',
    artwork: [[`/cover/${id}`, '256x256'], [`/cover/${id}`, '512x512']],
  });
  assert.deepEqual((await page.evaluate(() => Object.keys(window.__actions))).sort(),
    ['nexttrack', 'pause', 'play', 'previoustrack', 'seekbackward', 'seekforward', 'seekto', 'stop']);
  const last = await page.evaluate(() => window.__positions.at(-1));
  assert.equal(last.playbackRate, 1);
  assert.ok(Math.abs(last.duration - 30) < 0.5);

  const act = (name, details) => page.evaluate(([n, d]) => window.__actions[n](d), [name, details]);
  await act('pause');
  await page.waitForFunction(() => document.getElementById('audio').paused);
  await act('seekto', { seekTime: 10 });
  assert.ok(Math.abs((await audioState(page)).time - 10) < 0.2);
  assert.equal((await page.evaluate(() => window.__positions.at(-1))).position, 10);
  await act('seekforward', {});
  assert.ok(Math.abs((await audioState(page)).time - 30) < 0.2, 'forward 30 s, up to the end');
  await act('seekto', { seekTime: 20 });
  await act('seekbackward', {});
  assert.ok(Math.abs((await audioState(page)).time - 5) < 0.2);
  await act('play');
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  await act('nexttrack');
  await page.waitForFunction(() => document.getElementById('nowTitle').textContent === 'Dritter Titel');
  assert.equal(await page.evaluate(() => navigator.mediaSession.metadata.title), 'Dritter Titel');
  await act('previoustrack');
  await page.waitForFunction(() => document.getElementById('nowTitle').textContent === 'Zweiter Titel');
  await act('stop');
  await page.waitForFunction(() => document.getElementById('audio').paused);
  assert.equal((await audioState(page)).time, 0);

  // A chapter names its book as artist and album.
  await openBook(page, ONE_FILE);
  await playChapterRow(page, ONE_FILE);
  await page.waitForFunction(() => navigator.mediaSession.metadata.artist === 'Nachtgeschichten');
  assert.equal(await page.evaluate(() => navigator.mediaSession.metadata.album), 'Nachtgeschichten');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('keys drive the player, but not while typing in the search field', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  // The volume is remembered in the browser.
  await setRange(page, '#player-volume', '0.3');
  await page.reload();
  assert.equal(await page.locator('#player-volume').inputValue(), '0.3');
  assert.equal(await page.evaluate(() => document.getElementById('audio').volume), 0.3);

  await row(page, 'Zweiter Titel').locator('button[data-track]').click();
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  await page.locator('main h1').click(); // focus leaves the play button
  const time = async () => (await audioState(page)).time;
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('audio').paused);
  await page.evaluate(() => { document.getElementById('audio').currentTime = 10; });
  // Shift+→ from 15 s stops at the end of the 30 s track.
  for (const [key, want] of [['ArrowRight', 15], ['Shift+ArrowRight', 30], ['ArrowLeft', 25], ['Shift+ArrowLeft', 0]]) {
    await page.keyboard.press(key);
    assert.ok(Math.abs((await time()) - want) < 0.2, `${key}: ${await time()}`);
  }
  await page.keyboard.press('m');
  assert.equal(await page.evaluate(() => document.getElementById('audio').muted), true);
  await page.keyboard.press('M');
  assert.equal(await page.evaluate(() => document.getElementById('audio').muted), false);
  await page.keyboard.press('n');
  await page.waitForFunction(() => document.getElementById('nowTitle').textContent === 'Dritter Titel');
  await page.keyboard.press('p');
  await page.waitForFunction(() => document.getElementById('nowTitle').textContent === 'Zweiter Titel');
  await page.keyboard.press('?');
  await page.locator('#key-help', { hasText: 'Tastenkürzel' }).waitFor();
  assert.match(await page.locator('#key-help').textContent(), /Leertaste.*Wiedergabe \/ Pause/);
  await page.keyboard.press('Escape');
  await page.locator('#key-help').waitFor({ state: 'hidden' });

  // "/" focuses the search; what is typed there stays text.
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'q');
  const before = await page.evaluate(() => ({ src: audio.getAttribute('src'), muted: audio.muted, paused: audio.paused }));
  await page.keyboard.type('n m p ?/');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator('main form.search input[name=q]').inputValue(), 'n m p ?/');
  assert.deepEqual(await page.evaluate(() => ({ src: audio.getAttribute('src'), muted: audio.muted, paused: audio.paused })), before);
  assert.equal(await page.locator('#key-help').isVisible(), false);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a single-file book lists its three chapter marks, shows the current one and jumps between them', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL, PHONE);
  await openBook(page, ONE_FILE);
  const marks = page.locator('main .marks li');
  assert.deepEqual(await marks.allTextContents(), ['Der Mond0:00', 'Die Eule0:20', 'Der Morgen0:40']);
  await marks.first().locator('button').click();
  await page.waitForFunction(() => !document.getElementById('audio').paused);
  const mark = page.locator('#nowMark');
  await page.waitForFunction(() => document.getElementById('nowMark').textContent === 'Der Mond');
  const time = async () => (await audioState(page)).time;
  await page.locator('#player-next').click();
  await page.waitForFunction(() => document.getElementById('nowMark').textContent === 'Die Eule');
  assert.ok(Math.abs((await time()) - 20) < 1);
  await page.locator('#player-next').click();
  await page.waitForFunction(() => document.getElementById('nowMark').textContent === 'Der Morgen');
  assert.ok(Math.abs((await time()) - 40) < 1);
  // Within the first seconds of a mark, previous goes to the one before.
  await page.locator('#player-prev').click();
  await page.waitForFunction(() => document.getElementById('nowMark').textContent === 'Die Eule');
  await marks.nth(2).locator('button').click();
  await page.waitForFunction(() => document.getElementById('nowMark').textContent === 'Der Morgen');
  await unfoldPlayer(page);
  assert.equal(await mark.isVisible(), true);
  assert.deepEqual(errors, []);
  await page.context().close();
});

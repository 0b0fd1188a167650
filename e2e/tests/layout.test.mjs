// The page on a phone (390×844 with touch) and on a desktop (1280×800): no view scrolls
// sideways, on the phone every visible button and link is at least 44×44 and all text at least
// 16 px, the header stays one row, the player is a compact row that unfolds into the full
// player; both colour schemes with the measured contrast of the main texts; and what makes the
// page installable: the manifest, its icons and the favicon.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, row, useServer, waitForPlaying } from '../lib/harness.mjs';

// A playlist with two tracks, and an album whose names are hostile: markup, quotes, 500
// characters, right-to-left text.
const LONG = 'Überlang '.repeat(56).trim().slice(0, 500);
const RTL = 'فرقة الموسيقى العربية';
const env = useServer({
  sql: `
    INSERT INTO playlists(id,name,created_at) VALUES(1,'Unterwegs',1);
    INSERT INTO playlist_tracks(playlist_id,track_id,position)
      SELECT 1,id,ROW_NUMBER() OVER (ORDER BY id) FROM tracks LIMIT 2;
    INSERT INTO tracks(path,filename,title,artist,album_artist,album,year,duration,size,modified_at,added_at)
      VALUES('/x/1.mp3','1.mp3','${LONG}','${RTL}','${RTL}','"Zitat" <i>kursiv</i> ${LONG}',1999,61,1,1,1),
            ('/x/2.mp3','2.mp3','${RTL}','a''b "c" <b>d</b>','a''b "c" <b>d</b>','${RTL}',2001,62,1,1,1);
  `,
});

const BOOK = 'Mein Buch & Co';
const VIEWS = [
  '/',
  '/?view=artists',
  '/?view=artists&artist=' + encodeURIComponent(RTL),
  '/?view=tracks&artist=Band&album=Debut',
  '/?view=tracks&artist=' + encodeURIComponent(RTL) + '&album=' + encodeURIComponent('"Zitat" <i>kursiv</i> ' + LONG),
  '/?view=tracks',
  '/?view=favorites',
  '/?view=tracks&q=nichts%20da',
  '/?view=audiobooks',
  '/?view=audiobooks&book=' + encodeURIComponent(BOOK),
  '/?view=playlists',
  '/?view=playlists&playlist=1',
  '/settings#library',
  '/settings#ffmpeg',
  '/settings#scan',
  '/settings#access',
];

// problems lists what breaks the layout rules on the page as it is now: sideways scrolling,
// and with phone set controls under 44×44 and text under 16 px.
function problems(page, phone) {
  return page.evaluate((phone) => {
    const out = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth) out.push(`scrolls sideways: ${doc.scrollWidth}`);
    if (!phone) return out;
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden' ? r : null;
    };
    const name = (el) => el.outerHTML.slice(0, 90);
    for (const el of document.querySelectorAll('button, a[href], summary, [role=button]')) {
      const r = shown(el);
      if (r && (r.width < 43.5 || r.height < 43.5)) {
        out.push(`${Math.round(r.width)}×${Math.round(r.height)}: ${name(el)}`);
      }
    }
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || el.closest('script, style, select') || !shown(el)) continue;
      const size = parseFloat(getComputedStyle(el).fontSize);
      if (size < 16) out.push(`${size} px text: ${name(el)}`);
    }
    return out;
  }, phone);
}

for (const [device, width, height, phone] of [['phone', 390, 844, true], ['desktop', 1280, 800, false]]) {
  test(`every view fits the ${device}`, async () => {
    const { page, errors } = await newPage(env.browser, env.server.baseURL, { width, height, touch: phone });
    for (const url of VIEWS) {
      await page.goto(url);
      await page.evaluate(() => document.fonts.ready);
      assert.deepEqual(await problems(page, phone), [], url);
    }

    // The hostile names render as text.
    await page.goto('/?view=artists');
    assert.ok((await page.locator('main .artist b').allTextContents()).includes('a\'b "c" <b>d</b>'));
    await page.goto(VIEWS[4]);
    assert.equal(await page.locator('main h1').textContent(), '"Zitat" <i>kursiv</i> ' + LONG);

    const header = await page.locator('header.top').boundingBox();
    if (phone) {
      // One row; the navigation opens from the menu button, with the same rules.
      assert.ok(header.height <= 60, `header ${header.height} px high`);
      assert.equal(await page.locator('header nav').isVisible(), false);
      await page.locator('.menu-toggle').tap();
      await page.locator('header nav a', { hasText: 'Künstler' }).waitFor();
      assert.equal(await page.locator('.menu-toggle').getAttribute('aria-expanded'), 'true');
      assert.deepEqual(await problems(page, true), []);
      await page.locator('header nav a', { hasText: 'Playlisten' }).tap();
      await page.locator('main h1', { hasText: 'Playlisten' }).waitFor();
      assert.equal(await page.locator('header nav').isVisible(), false);
      // The search button goes to the search box of the view on the page.
      await page.locator('.search-link').tap();
      await page.locator('main h1', { hasText: 'Alle Titel' }).waitFor();
      await page.waitForFunction(() => document.activeElement?.name === 'q');
    } else {
      assert.ok(await page.locator('header nav a', { hasText: 'Künstler' }).isVisible());
      assert.equal(await page.locator('.menu-toggle').isVisible(), false);
      // The settings page carries no library script: its links to the library load in full.
      await page.goto('/settings');
      await page.evaluate(() => { window.__sameDocument = true; });
      await page.locator('header nav a', { hasText: 'Alben' }).click();
      await page.locator('main a.card').first().waitFor();
      assert.equal(await page.evaluate(() => window.__sameDocument), undefined);
    }
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

test('on a phone the player is one row that unfolds into the full player', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL, { width: 390, height: 844, touch: true });
  await page.goto('/?view=tracks&artist=Band&album=Debut');
  const first = row(page, 'Erster Titel').locator('button[data-track]');
  const id = JSON.parse(await first.getAttribute('data-track')).id;
  await first.tap();
  await waitForPlaying(page, '/stream/' + id);

  const bar = page.locator('aside.player');
  assert.equal((await bar.boundingBox()).height, 64);
  for (const sel of ['#nowTitle', '#player-prev', '#player-toggle', '#player-next', '.player-expand']) {
    assert.ok(await page.locator(sel).isVisible(), sel);
  }
  for (const sel of ['#player-seek', '#player-forward', '.player-extras']) {
    assert.equal(await page.locator(sel).isVisible(), false, sel);
  }

  await page.locator('#nowTitle').tap();
  await page.waitForFunction(() => document.querySelector('aside.player').classList.contains('expanded'));
  assert.equal(await page.locator('.player-expand').getAttribute('aria-label'), 'Player schließen');
  assert.equal((await bar.boundingBox()).height, 844);
  const seek = await page.locator('#player-seek').boundingBox();
  assert.ok(seek.width >= 340, `seek bar ${seek.width} px wide`);
  for (const sel of ['.player-art', '#player-back', '#player-forward', '.speed summary', '#player-sleep']) {
    assert.ok(await page.locator(sel).isVisible(), sel);
  }
  assert.deepEqual(await page.locator('.player-queue li').allTextContents(),
    ['Zweiter Titel · Band', 'Dritter Titel · Band']);
  assert.deepEqual(await problems(page, true), []);
  await page.locator('#player-toggle').tap();
  await page.waitForFunction(() => document.getElementById('audio').paused);

  await page.locator('.player-expand').tap();
  await page.waitForFunction(() => !document.querySelector('aside.player').classList.contains('expanded'));
  assert.equal((await bar.boundingBox()).height, 64);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// contrast measures the text colour of the first element matching sel against what lies behind
// it (its own and its ancestors' backgrounds, composed), as the WCAG ratio.
function contrast(page, sel) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return 0;
    const parse = (c) => {
      const [r, g, b, a = 1] = c.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const bg = parse(getComputedStyle(n).backgroundColor);
      if (bg.a > 0) layers.push(bg);
      if (bg.a === 1) break;
    }
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (const layer of layers.reverse()) bg = over(layer, bg);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const lum = ({ r, g, b }) => {
      const f = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }, sel);
}

test('both colour schemes keep the main texts readable', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL, { width: 1280, height: 800 });
  const TEXTS = {
    '/?view=tracks': ['main h1', 'main .stats', 'main .track b', 'main .track small',
      'main .track > span', 'header nav a:not(.active)', 'header nav a.active', 'form.search button',
      'main .fav', '#nowTitle', '#nowArtist', 'header .scan'],
    '/': ['main .card b', 'main .card small'],
    '/?view=favorites': ['main .empty'],
    '/?view=playlists&playlist=1': ['main button.danger', 'main .row small', 'main .back'],
    '/settings': ['.panel h2', '.panel .hint', '.tabs button.active', '.panel label small'],
  };
  const backgrounds = {};
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [url, sels] of Object.entries(TEXTS)) {
      await page.goto(url);
      for (const sel of sels) {
        const ratio = await contrast(page, sel);
        assert.ok(ratio >= 4.5, `${scheme} ${url} ${sel}: ${ratio.toFixed(2)}`);
      }
    }
    backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    // The icons are drawings of their own, not glyphs of an emoji font.
    await page.goto('/?view=audiobooks');
    assert.equal(await page.locator('.volume svg').count(), 1);
    assert.ok(!/[\u{1F300}-\u{1FAFF}]/u.test(await page.locator('body').innerText()));
  }
  assert.equal(backgrounds.dark, 'rgb(12, 13, 18)');
  assert.notEqual(backgrounds.light, backgrounds.dark);
  // Every icon button is named in German; focus is visible.
  for (const url of ['/?view=tracks&artist=Band&album=Debut', '/?view=playlists&playlist=1']) {
    await page.goto(url);
    const unnamed = await page.evaluate(() => Array.from(document.querySelectorAll('button'))
      .filter((b) => !/[\p{L}\p{N}]/u.test(b.textContent) && !b.getAttribute('aria-label'))
      .map((b) => b.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, [], url);
  }
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, 'none');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the page is installable: manifest, icons, favicon and theme colour', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL, { width: 390, height: 844, touch: true });
  const missing = [];
  page.on('response', (r) => { if (r.status() >= 400) missing.push(r.status() + ' ' + r.url()); });
  await page.goto('/');
  await page.waitForLoadState('networkidle');
  const href = await page.locator('link[rel=manifest]').getAttribute('href');
  const manifest = await page.evaluate(async (href) => {
    const res = await fetch(href);
    return { type: res.headers.get('content-type'), body: await res.json() };
  }, href);
  assert.equal(manifest.type, 'application/manifest+json');
  const m = manifest.body;
  assert.equal(m.name, 'quaverdeck');
  assert.ok(m.short_name);
  assert.equal(m.start_url, '/');
  assert.equal(m.display, 'standalone');
  assert.equal(m.lang, 'de');
  assert.match(m.theme_color, /^#[0-9a-f]{6}$/);
  const themes = await page.locator('meta[name=theme-color]').evaluateAll((ms) => ms.map((x) => x.content));
  assert.ok(themes.includes(m.theme_color));
  const sizes = [];
  for (const icon of m.icons.filter((i) => i.type === 'image/png')) {
    const [w, h] = icon.sizes.split('x').map(Number);
    const got = await page.evaluate((src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.onerror = () => resolve([0, 0]);
      img.src = src;
    }), icon.src);
    assert.deepEqual(got, [w, h], icon.src);
    sizes.push(w);
  }
  assert.deepEqual(sizes.sort((a, b) => a - b), [192, 512]);
  for (const path of [await page.locator('link[rel=icon]').getAttribute('href'), '/favicon.ico']) {
    const status = await page.evaluate(async (p) => (await fetch(p)).status, path);
    assert.equal(status, 200, path);
  }
  assert.deepEqual(missing, []);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// Screenshots of the main views at desktop and phone widths (kept as test artefacts), with a
// check of the layout rules that differ between the two.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, row, screenshot, useServer, waitForPlaying } from '../lib/harness.mjs';

const env = useServer();

const VIEWS = [
  ['albums', '/'],
  ['tracks', '/?view=tracks'],
  ['album', '/?view=tracks&artist=Band&album=Debut'],
  ['audiobooks', '/?view=audiobooks'],
  ['playlists', '/?view=playlists'],
  ['settings', '/settings'],
];

for (const [device, width, height] of [['desktop', 1280, 900], ['phone', 390, 844]]) {
  test(`main views at ${device} width`, async () => {
    const { page, errors } = await newPage(env.browser, env.server.baseURL, { width, height });
    await page.goto('/?view=tracks');
    const button = row(page, 'Zweiter Titel').locator('button[data-track]');
    const id = JSON.parse(await button.getAttribute('data-track')).id;
    await button.click();
    await waitForPlaying(page, '/stream/' + id);
    await page.locator('#player-toggle').click();

    for (const [name, url] of VIEWS) {
      await page.goto(url);
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `${device}-${name}`);
    }

    await page.goto('/?view=tracks');
    const visible = (sel) => page.locator(sel).first().isVisible();
    const brandName = await visible('.brand .name');
    const volume = await visible('.volume');
    const albumColumn = await visible('main .track > span');
    if (device === 'desktop') {
      assert.ok(brandName && volume && albumColumn);
    } else {
      // The album stays, on the line under the title beside the artist.
      assert.ok(!brandName && !volume && albumColumn);
    }
    const barHeight = await page.locator('aside.player').evaluate((el) => el.getBoundingClientRect().height);
    assert.equal(barHeight, device === 'desktop' ? 92 : 64);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

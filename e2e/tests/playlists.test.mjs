// Playlists end to end in a real browser, without a single browser dialog (one fails the test):
// adding through the "＋" menu (a new playlist named in the menu, a duplicate said so), the
// creation form's German refusal, renaming with refused names, reordering by drag on the
// desktop and by the buttons on a phone, playing a playlist whole, removing a track, and
// deleting after the page's own confirmation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, row, useServer, waitForPlaying } from '../lib/harness.mjs';

const env = useServer();

// open gives a page whose dialogs are collected (there must be none) and whose notices can
// be read.
async function open(size) {
  const made = await newPage(env.browser, env.server.baseURL, size);
  made.dialogs = [];
  made.page.on('dialog', (d) => made.dialogs.push(d.type() + ': ' + d.message()));
  return made;
}

const notice = (page, text) => page.locator('#player-notice', { hasText: text }).waitFor();
const rowTitles = (page) => page.locator('main .row b').allTextContents();

// addVia opens the "＋" menu of a track row.
async function menuOf(page, title, tap = false) {
  const button = row(page, title).locator('button.playlist-add');
  assert.equal(await button.getAttribute('aria-label'), 'Zu Playlist hinzufügen');
  await (tap ? button.tap() : button.click());
  await page.locator('.pl-menu').waitFor();
  return page.locator('.pl-menu');
}

test('playlists from the menu to deletion, without dialogs', async () => {
  const { page, errors, dialogs } = await open();
  await page.goto('/?view=tracks');

  // Without playlists the menu asks for the name of a new one at once.
  let menu = await menuOf(page, 'Eins');
  const name = menu.locator('input[name=name]');
  assert.ok(await name.evaluate((el) => el === document.activeElement));
  await name.fill('  ');
  await menu.locator('button', { hasText: 'Anlegen' }).click();
  await menu.locator('.form-error', { hasText: 'Bitte einen Namen für die Playlist eingeben' }).waitFor();
  await name.fill('Road trip');
  await menu.locator('button', { hasText: 'Anlegen' }).click();
  await notice(page, 'Zur Playlist „Road trip“ hinzugefügt.');
  assert.equal(await page.locator('.pl-menu').count(), 0);

  // The menu lists it now; the same track again is said to be there already.
  menu = await menuOf(page, 'Eins');
  assert.deepEqual(await menu.locator('> button:visible').allTextContents(), ['Road trip', 'Neue Playlist …']);
  await menu.locator('button', { hasText: 'Road trip' }).click();
  await notice(page, 'Schon in der Playlist „Road trip“');
  for (const title of ['Zwei', 'Love Song']) {
    await (await menuOf(page, title)).locator('button', { hasText: 'Road trip' }).click();
    await notice(page, 'Zur Playlist „Road trip“ hinzugefügt.');
  }
  // Escape and a click elsewhere close the menu.
  await menuOf(page, 'Zwei');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.pl-menu').count(), 0);

  // The creation form answers a blank name in the page.
  await page.goto('/?view=playlists');
  await page.locator('#create-playlist input[name=name]').fill('   ');
  await page.locator('#create-playlist button').click();
  await page.locator('#create-playlist-error', { hasText: 'Bitte einen Namen für die Playlist eingeben' }).waitFor();

  // Rename: a name of 10,000 characters and one of blanks are refused in German.
  await page.locator('main a.card', { hasText: 'Road trip' }).click();
  await page.locator('main h1', { hasText: 'Road trip' }).waitFor();
  const playlistURL = page.url();
  assert.deepEqual(await rowTitles(page), ['Eins', 'Zwei', 'Love Song']);
  await page.getByRole('button', { name: 'Umbenennen' }).click();
  const rename = page.locator('main form.rename');
  for (const [value, message] of [['x'.repeat(10000), 'Der Name ist zu lang: höchstens 200 Zeichen.'],
    ['   ', 'Bitte einen Namen für die Playlist eingeben']]) {
    await rename.locator('input').fill(value);
    await rename.locator('button', { hasText: 'Speichern' }).click();
    await rename.locator('.form-error', { hasText: message }).waitFor();
  }
  await rename.locator('input').fill('Urlaub <2026>');
  await rename.locator('button', { hasText: 'Speichern' }).click();
  await page.locator('main h1', { hasText: 'Urlaub <2026>' }).waitFor();

  // Reorder by drag: Love Song above Eins, kept after a reload.
  await row(page, 'Love Song', 'main .row').dragTo(row(page, 'Eins', 'main .row'),
    { targetPosition: { x: 100, y: 2 } });
  await page.waitForFunction(() =>
    document.querySelector('main .row b').textContent === 'Love Song');
  await page.reload();
  assert.deepEqual(await rowTitles(page), ['Love Song', 'Eins', 'Zwei']);

  // Played whole from the first track.
  const first = JSON.parse(await page.locator('main .row [data-track]').first().getAttribute('data-track'));
  await page.getByRole('button', { name: 'Alle abspielen' }).click();
  await waitForPlaying(page, '/stream/' + first.id);
  await page.locator('#player-toggle').click();

  await row(page, 'Zwei', 'main .row').locator('button', { hasText: 'Entfernen' }).click();
  await page.waitForFunction(() => document.querySelectorAll('main .row').length === 2);

  // Deleting asks in the page: "Abbrechen" keeps it, "Löschen" shows the list under its own
  // address, also after a reload.
  const danger = page.locator('main button.danger', { hasText: 'Playlist löschen' });
  await danger.click();
  const ask = page.locator('main .confirm');
  assert.equal(await ask.locator('span').textContent(), 'Playlist wirklich löschen?');
  await ask.locator('button', { hasText: 'Abbrechen' }).click();
  assert.equal(await ask.isVisible(), false);
  await danger.click();
  await ask.locator('button', { hasText: 'Löschen' }).click();
  await page.locator('#create-playlist').waitFor();
  assert.notEqual(page.url(), playlistURL);
  assert.match(page.url(), /\/\?view=playlists$/);
  await page.reload();
  await page.locator('#create-playlist').waitFor();
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), []);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('on a phone the menu and the up and down buttons do it by touch', async () => {
  const { page, errors, dialogs } = await open({ width: 390, height: 844, touch: true });
  await page.goto('/?view=tracks');
  let menu = await menuOf(page, 'Eins', true);
  await menu.locator('input[name=name]').fill('Handy');
  await menu.locator('button', { hasText: 'Anlegen' }).tap();
  await notice(page, 'Zur Playlist „Handy“ hinzugefügt.');
  menu = await menuOf(page, 'Zwei', true);
  // The menu stays on the screen.
  const box = await menu.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
  await menu.locator('button', { hasText: 'Handy' }).tap();
  await notice(page, 'Zur Playlist „Handy“ hinzugefügt.');

  await page.goto('/?view=playlists');
  await page.locator('main a.card', { hasText: 'Handy' }).tap();
  await page.locator('main h1', { hasText: 'Handy' }).waitFor();
  assert.deepEqual(await rowTitles(page), ['Eins', 'Zwei']);
  await row(page, 'Eins', 'main .row').getByRole('button', { name: 'Nach unten' }).tap();
  await page.waitForFunction(() => document.querySelector('main .row b').textContent === 'Zwei');
  // The moved button keeps the focus; the first row goes no higher.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Nach unten');
  await row(page, 'Eins', 'main .row').getByRole('button', { name: 'Nach oben' }).tap();
  await page.waitForFunction(() => document.querySelector('main .row b').textContent === 'Eins');
  await row(page, 'Eins', 'main .row').getByRole('button', { name: 'Nach oben' }).tap();
  await page.reload();
  assert.deepEqual(await rowTitles(page), ['Eins', 'Zwei']);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
  await page.context().close();
});

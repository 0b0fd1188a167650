// Playlists end to end in a real browser: the add button without playlists, creating two
// playlists, adding a track through the prompt (including answers that choose nothing),
// removing it, and deleting a playlist through the confirmation.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { newPage, row, useServer } from '../lib/harness.mjs';

const env = useServer();

const addButton = (page, title) =>
  row(page, title).locator('button.playlist-add');

test('playlists from creation to deletion', async () => {
  const { page, errors, nextDialog } = await newPage(env.browser, env.server.baseURL);

  // Without playlists the add button says where to make one.
  await page.goto('/?view=tracks');
  assert.equal(await page.locator('main .track button.playlist-add').count(), 7);
  assert.equal(await addButton(page, 'Eins').getAttribute('title'), 'Zu Playlist hinzufügen');
  let dialog = nextDialog((d) => d.accept());
  await addButton(page, 'Eins').click();
  assert.deepEqual(await dialog, {
    type: 'alert', message: 'Bitte zuerst unter Playlisten eine Playlist erstellen.',
  });

  // Create two playlists; the list is shown in-page without a history entry.
  await page.goto('/?view=playlists');
  await page.locator('main .empty', { hasText: 'Noch keine Playlisten vorhanden.' }).waitFor();
  const historyBefore = await page.evaluate(() => history.length);
  for (const name of ['Zweite', 'Road trip']) {
    await page.locator('#create-playlist input[name=name]').fill(name);
    await page.locator('#create-playlist button').click();
    await page.locator('main a.card', { hasText: name }).waitFor();
  }
  assert.equal(await page.evaluate(() => history.length), historyBefore);
  assert.match(page.url(), /\/\?view=playlists$/);
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Road trip', 'Zweite']);

  // A blank name is refused; the server's text becomes a German message.
  await page.locator('#create-playlist input[name=name]').fill('   ');
  dialog = nextDialog((d) => d.accept());
  await page.locator('#create-playlist button').click();
  assert.deepEqual(await dialog, { type: 'alert', message: 'Bitte einen Namen für die Playlist eingeben' });

  // Add through the prompt: cancelling or a wrong answer does nothing, "1" picks Road trip.
  await page.goto('/?view=tracks');
  dialog = nextDialog((d) => d.dismiss());
  await addButton(page, 'Eins').click();
  assert.deepEqual(await dialog, {
    type: 'prompt', message: 'Playlist auswählen:\n1. Road trip\n2. Zweite',
  });
  dialog = nextDialog((d) => d.accept('x'));
  await addButton(page, 'Eins').click();
  await dialog;
  dialog = nextDialog((d) => d.accept(' 1 '));
  const confirmAdded = nextDialog((d) => d.accept());
  await addButton(page, 'Eins').click();
  await dialog;
  assert.deepEqual(await confirmAdded, { type: 'alert', message: 'Zur Playlist „Road trip“ hinzugefügt.' });
  dialog = nextDialog((d) => d.accept('2'));
  const secondAdded = nextDialog((d) => d.accept());
  await addButton(page, 'Zwei').click();
  await dialog;
  assert.equal((await secondAdded).message, 'Zur Playlist „Zweite“ hinzugefügt.');

  // The playlist holds exactly the one track; remove it.
  await page.locator('header nav a', { hasText: 'Playlisten' }).click();
  await page.locator('main a.card', { hasText: 'Road trip' }).click();
  await page.locator('main h1', { hasText: 'Road trip' }).waitFor();
  assert.deepEqual(await page.locator('main .row b').allTextContents(), ['Eins']);
  assert.equal(await page.locator('main .row button.playlist-add').count(), 0);
  await row(page, 'Eins', 'main .row').locator('button', { hasText: 'Entfernen' }).click();
  await page.locator('main .empty', { hasText: 'Diese Playlist ist noch leer.' }).waitFor();
  const playlistURL = page.url();

  // Deleting asks first; dismissing keeps it, accepting shows the list at the same address.
  dialog = nextDialog((d) => d.dismiss());
  await page.locator('main button', { hasText: 'Playlist löschen' }).click();
  assert.deepEqual(await dialog, { type: 'confirm', message: 'Playlist wirklich löschen?' });
  dialog = nextDialog((d) => d.accept());
  await page.locator('main button', { hasText: 'Playlist löschen' }).click();
  await dialog;
  await page.locator('#create-playlist').waitFor();
  assert.deepEqual(await page.locator('main a.card b').allTextContents(), ['Zweite']);
  assert.equal(page.url(), playlistURL);
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The settings page in a real browser: tabs and the fragment, saving the library form (its
// refusals, its confirmation and the scan it offers, on a desktop and a phone screen, with the
// save button never under the player bar), the scan panel following a scan of generated media,
// a press while a scan runs, moved files and the folder watcher, the FFmpeg installation on a
// system without an installer, and the byte formatting of the download view.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, newPage, screenshot, startServer } from '../lib/harness.mjs';

let server;
let browser;
let sample;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  // One short MP3; the scan libraries are folders of copies of it, enough files for a scan
  // that takes a few status polls.
  sample = path.join(server.dir, 'sample.mp3');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=1', '-c:a', 'libmp3lame', '-b:a', '32k', sample]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function library(name, count) {
  const dir = path.join(server.dir, name);
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) {
    // Files already there stay untouched, so a scan skips them as unchanged.
    const file = path.join(dir, `track${String(i).padStart(3, '0')}.mp3`);
    if (!fs.existsSync(file)) fs.copyFileSync(sample, file);
  }
  return dir;
}

async function waitScanEnd() {
  for (let i = 0; i < 6000; i++) {
    const s = await (await server.fetch('/api/scan/status')).json();
    if (!s.running) return s;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('scan did not end');
}

// Every text the scan status line takes from now on, in order.
function recordStatusLine(page) {
  return page.evaluate(() => {
    window.__statusTexts = [];
    const line = document.getElementById('scan-status');
    new MutationObserver(() => window.__statusTexts.push(line.textContent)).observe(line, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}

const visiblePanels = (page) =>
  page.$$eval('main [data-panel]', (ps) => ps.filter((p) => !p.hidden).map((p) => p.dataset.panel));
const activeTabs = (page) =>
  page.$$eval('main [data-tab].active', (bs) => bs.map((b) => b.dataset.tab));

test('the fragment picks the tab and the tabs write the fragment', async () => {
  const { page, errors } = await newPage(browser, server.baseURL);
  await page.goto('/settings#scan');
  assert.deepEqual(await visiblePanels(page), ['scan']);
  assert.deepEqual(await activeTabs(page), ['scan']);

  await page.goto('/settings');
  assert.equal(new URL(page.url()).hash, '#library');
  assert.deepEqual(await visiblePanels(page), ['library']);
  assert.deepEqual(await activeTabs(page), ['library']);

  await page.locator('main [data-tab=ffmpeg]').click();
  assert.equal(new URL(page.url()).hash, '#ffmpeg');
  assert.deepEqual(await visiblePanels(page), ['ffmpeg']);
  await page.goBack();
  await page.waitForURL('**/settings#library');
  assert.deepEqual(await visiblePanels(page), ['library']);

  await page.goto('/settings#nichts');
  assert.deepEqual(await visiblePanels(page), []);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('saving the library form confirms in place and shows the saved values', async () => {
  const music = library('saved music', 1);
  const bookOne = path.join(server.dir, 'Hörbücher', 'eins mit Leerzeichen');
  const bookTwo = path.join(server.dir, 'Hörbücher', 'zwei');
  fs.mkdirSync(bookOne, { recursive: true });
  fs.mkdirSync(bookTwo, { recursive: true });
  const { page, errors } = await newPage(browser, server.baseURL);
  await page.goto('/settings');
  await page.locator('textarea[name=libraries]').fill(`\r\n  ${music} \r\n\r\n`);
  await page.locator('textarea[name=audiobook_libraries]').fill(`${bookOne}\n${bookTwo}`);
  await page.locator('main form button[type=submit]').click();
  await page.locator('#settings-message', { hasText: 'Einstellungen gespeichert.' }).waitFor();
  assert.equal(new URL(page.url()).search, '?saved=1');
  const config = fs.readFileSync(path.join(server.dir, 'config.toml'), 'utf8');
  assert.ok(config.includes(JSON.stringify(music)), config);
  assert.ok(config.includes(JSON.stringify(bookOne)), config);

  await page.reload();
  assert.equal(await page.locator('textarea[name=libraries]').inputValue(), `${music}\n`);
  assert.equal(
    await page.locator('textarea[name=audiobook_libraries]').inputValue(),
    `${bookOne}\n${bookTwo}\n`,
  );
  assert.equal(await page.locator('#settings-message').textContent(), 'Einstellungen gespeichert.');
  // The tool paths are shown, not sent: read-only fields without a name.
  assert.equal(await page.locator('input[name=ffmpeg_path], input[name=ffprobe_path]').count(), 0);
  assert.equal(await page.locator('input[data-setting=ffprobe_path]').inputValue(), 'ffprobe');
  assert.equal(await page.locator('input[data-setting=ffprobe_path]').getAttribute('readonly'), '');
  assert.ok((await page.locator('.tool-hint').textContent()).includes('config.toml'));
  assert.deepEqual(errors, []);
  await page.context().close();
});

// The save button must be usable wherever the page is scrolled: visible, inside the viewport
// and not under the fixed player bar.
async function saveButtonFree(page) {
  return page.evaluate(() => {
    const button = document.querySelector('main form button[type=submit]');
    const bar = document.querySelector('.player');
    const r = button.getBoundingClientRect();
    const barTop = bar ? bar.getBoundingClientRect().top : window.innerHeight;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.height > 0 && r.top >= 0 && r.bottom <= barTop && hit === button;
  });
}

for (const [width, height] of [[1280, 800], [390, 844]]) {
  test(`the first save at ${width}×${height}: refusals, confirmation, scan offer`, async () => {
    const { page, errors } = await newPage(browser, server.baseURL, { width, height });
    await page.goto('/settings');
    const config = path.join(server.dir, 'config.toml');
    const before = fs.readFileSync(config, 'utf8');
    for (const y of [0, 100000]) {
      await page.evaluate((to) => window.scrollTo(0, to), y);
      assert.ok(await saveButtonFree(page), `save button covered at scroll ${y}`);
    }

    const message = page.locator('#settings-message');
    const libraries = page.locator('textarea[name=libraries]');
    const save = page.locator('main form button[type=submit]');
    const missing = path.join(server.dir, 'gibt es nicht');
    const comma = library('Rock, Pop', 1);
    const refusals = [
      [missing, `Nicht gespeichert: Musikordner: "${missing}" existiert nicht.`],
      [comma, `Nicht gespeichert: Musikordner: "${comma}" enthält ein Zeichen`],
      ['Musik', 'Nicht gespeichert: Musikordner: "Musik" ist kein absoluter Pfad'],
    ];
    for (const [folder, text] of refusals) {
      await libraries.fill(folder);
      await save.click();
      await message.filter({ hasText: text }).waitFor();
      assert.ok(await message.evaluate((m) => m.classList.contains('error')));
      assert.equal(await page.locator('#settings-scan-now').count(), 0);
      assert.ok(await saveButtonFree(page), 'save button covered after a refusal');
      assert.equal(fs.readFileSync(config, 'utf8'), before, 'a refused save wrote the file');
    }
    await screenshot(page, `settings-refused-${width}`);

    const music = library(`first music ${width}`, 3);
    await libraries.fill(music);
    await page.locator('textarea[name=audiobook_libraries]').fill('');
    await save.click();
    await message.filter({ hasText: 'Einstellungen gespeichert.' }).waitFor();
    assert.ok(!(await message.evaluate((m) => m.classList.contains('error'))));
    assert.ok(await saveButtonFree(page), 'save button covered after the save');
    assert.ok(fs.readFileSync(config, 'utf8').includes(JSON.stringify(music)));
    await screenshot(page, `settings-saved-${width}`);

    // New folders: the page offers the scan, which runs on the scan tab.
    await page.locator('#settings-scan-now', { hasText: 'Jetzt scannen' }).click();
    assert.equal(new URL(page.url()).hash, '#scan');
    await page.locator('#scan-title', { hasText: 'Scan abgeschlossen' }).waitFor({ timeout: 600_000 });
    assert.match(await page.locator('#scan-status').textContent(), /^3 von 3 Dateien verarbeitet \(3 Titel · 0 Kapitel\)/);
    await waitScanEnd();

    // Saving the same folders again confirms without offering another scan.
    await page.locator('main [data-tab=library]').click();
    await save.click();
    await message.filter({ hasText: 'Einstellungen gespeichert.' }).waitFor();
    assert.equal(await page.locator('#settings-scan-now').count(), 0);
    assert.deepEqual(errors, []);
    await page.context().close();
  });
}

async function saveLibraries(page, folders) {
  await page.goto('/settings');
  await page.locator('textarea[name=libraries]').fill(folders.join('\n'));
  // No audiobook folders: a missing one would count as a scan error.
  await page.locator('textarea[name=audiobook_libraries]').fill('');
  await page.locator('main form button[type=submit]').click();
  await page.locator('#settings-message', { hasText: 'Einstellungen gespeichert.' }).waitFor();
}

test('the scan button starts a scan and the status line counts up to the end', async () => {
  const count = 24;
  const music = library('scan music', count);
  const { page, errors } = await newPage(browser, server.baseURL);
  await saveLibraries(page, [music]);
  await page.goto('/settings#scan');
  // The panel shows the last run's outcome (the first-save tests before this one scanned).
  await page.locator('#scan-title', { hasText: 'Scan abgeschlossen' }).waitFor();
  await recordStatusLine(page);

  await page.locator('#settings-scan').click();
  // How many rows are new depends on what earlier tests left: files of the same content in
  // folders no longer configured are recognised as moved.
  const final = new RegExp(`^${count} von ${count} Dateien verarbeitet \\(${count} Titel · ` +
    `0 Kapitel\\) · \\d+ neu · ${count} aktualisiert · 0 Fehler`);
  await page.locator('#scan-status', { hasText: final }).waitFor({ timeout: 600_000 });
  // The total is known before the removal pass ends: the title follows at the end.
  await page.locator('#scan-title', { hasText: 'Scan abgeschlossen' }).waitFor({ timeout: 600_000 });
  await page.locator('#settings-scan:not([disabled])').waitFor();

  // While the walk goes on, the count is of files found so far, never "x von y".
  const texts = await page.evaluate(() => window.__statusTexts);
  const processed = texts.map((t) =>
    Number((/^(\d+) von \d+ Dateien/.exec(t) ?? / · (\d+) verarbeitet · /.exec(t))?.[1]));
  // The files are read in-process, four at a time: the scan may be over before the first poll,
  // so only what did show while the walk went on is checked.
  for (const t of texts.filter((x) => x.includes(' gefunden … '))) {
    assert.match(t, /^\d+ Titel · 0 Kapitel gefunden … · \d+ verarbeitet · /, texts.join(' | '));
  }
  assert.ok(processed.every((n) => Number.isInteger(n)), texts.join(' | '));
  assert.ok(processed.every((n, i) => i === 0 || n >= processed[i - 1]), texts.join(' | '));
  await screenshot(page, 'settings-scan');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a press while a scan runs says so and then follows that scan', async () => {
  const count = 12;
  const first = library('scan music', 24);
  const more = library('more music', count);
  const { page, errors } = await newPage(browser, server.baseURL);
  await saveLibraries(page, [first, more]);
  await page.goto('/settings#scan');
  // The panel first shows the outcome of the last run (the test before this one).
  await page.locator('#scan-title', { hasText: 'Scan abgeschlossen' }).waitFor();
  await recordStatusLine(page);

  // Another tab starts the scan; this page still shows the button as usable.
  const started = await server.fetch('/api/scan', { method: 'POST' });
  assert.equal(started.status, 200);
  await page.locator('#settings-scan').click();
  // The files are read in-process and quickly: the other tab's scan may be over before the
  // press, which then starts a scan of its own (with nothing left to update). Either way the
  // page ends on the outcome of the last run.
  const final = new RegExp(`^${24 + count} von ${24 + count} Dateien verarbeitet \\(` +
    `${24 + count} Titel · 0 Kapitel\\) · \\d+ neu · \\d+ aktualisiert · 0 Fehler`);
  await page.locator('#scan-status', { hasText: final }).waitFor({ timeout: 600_000 });
  await waitScanEnd();
  await page.locator('#scan-status', { hasText: final }).waitFor({ timeout: 600_000 });

  const texts = await page.evaluate(() => window.__statusTexts);
  assert.ok(texts.length >= 1, texts.join(' | '));
  if (!final.test(texts[0]) && !texts[0].includes(' gefunden … ')) {
    assert.equal(texts[0], 'Der Scan läuft bereits oder konnte nicht gestartet werden.');
  }
  assert.equal(await page.locator('#scan-title').textContent(), 'Scan abgeschlossen');
  await waitScanEnd();
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('files a scan cannot take in are listed with a German reason, also after the scan', async () => {
  const good = library('mixed music', 2);
  fs.writeFileSync(path.join(good, 'kaputt.mp3'), 'no audio at all');
  const { page, errors } = await newPage(browser, server.baseURL);
  await saveLibraries(page, [good]);
  await page.goto('/settings#scan');
  await page.locator('#settings-scan').click();
  await page.locator('#scan-status', { hasText: '1 Fehler' }).waitFor({ timeout: 600_000 });
  const list = page.locator('#scan-failures');
  await list.locator('summary', { hasText: '1 Datei konnte nicht übernommen werden' }).waitFor();
  await list.locator('summary').click();
  assert.equal(await list.locator('li code').textContent(), path.join(good, 'kaputt.mp3'));
  assert.equal(await list.locator('li span').textContent(), 'Keine lesbare Audiodatei (ffprobe kann sie nicht lesen)');

  // A later visit shows the list without a scan (the track failures are stored).
  await page.goto('/settings#scan');
  await list.locator('summary', { hasText: '1 Datei konnte nicht übernommen werden' }).waitFor();
  fs.rmSync(path.join(good, 'kaputt.mp3'));
  // The folder watcher scans once the removal has settled (3 s): let that scan end here, so
  // that it does not run into the next test.
  await new Promise((r) => setTimeout(r, 4500));
  await waitScanEnd();
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('moved files keep their rows, the panel says so, and new files are scanned by themselves', async () => {
  const music = library('moving music', 3);
  const { page, errors } = await newPage(browser, server.baseURL);
  await saveLibraries(page, [music]);
  await page.goto('/settings#scan');
  await page.locator('#settings-scan').click();
  await page.locator('#scan-status', { hasText: '3 aktualisiert' }).waitFor({ timeout: 600_000 });
  await waitScanEnd();

  // Renamed and moved on disk: the watcher scans by itself once the changes settle, and the
  // panel, opened afterwards, shows that run.
  fs.renameSync(path.join(music, 'track000.mp3'), path.join(music, 'renamed.mp3'));
  fs.mkdirSync(path.join(music, 'Sub'));
  fs.renameSync(path.join(music, 'track001.mp3'), path.join(music, 'Sub', 'track001.mp3'));
  let status;
  for (let i = 0; i < 600; i++) {
    await new Promise((r) => setTimeout(r, 200));
    status = await (await fetch(server.baseURL + '/api/scan/status')).json();
    if (!status.running && status.moved === 2) break;
  }
  assert.equal(status.moved, 2, JSON.stringify(status));
  assert.equal(status.removed, 0);
  await page.reload(); // the page is at /settings#scan already: a goto would only scroll
  await page.locator('#scan-status', { hasText: '2 verschoben erkannt' }).waitFor();
  // Both were read again (tags and cover refreshed) and kept their rows.
  assert.ok(status.updated >= 2, JSON.stringify(status));

  // A file copied in while the server runs is found without a button, once the copy settles.
  fs.copyFileSync(sample, path.join(music, 'Sub', 'copied.mp3'));
  let found = false;
  for (let i = 0; i < 600 && !found; i++) {
    await new Promise((r) => setTimeout(r, 200));
    const s = await (await fetch(server.baseURL + '/api/scan/status')).json();
    found = !s.running && s.discovered === 4 && s.errors === 0; // the copy among the files
  }
  assert.ok(found, 'the watcher did not scan the copied file');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the header button starts a scan and reloads the page', async () => {
  const { page, errors } = await newPage(browser, server.baseURL);
  await page.goto('/?view=albums');
  const scanRequest = page.waitForRequest((r) => r.url().endsWith('/api/scan') && r.method() === 'POST');
  const reloaded = page.waitForEvent('load');
  await page.locator('header button.scan').click();
  await scanRequest;
  await reloaded;
  assert.equal(new URL(page.url()).search, '?view=albums');
  await waitScanEnd();
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the installation ends with the server\'s error and the button is usable again', async () => {
  const { page, errors } = await newPage(browser, server.baseURL);
  await page.goto('/settings#ffmpeg');
  const button = page.locator('#install-ffmpeg');
  for (let round = 0; round < 2; round++) {
    await button.click();
    const heading = page.locator('#install-status .download-status strong');
    await heading
      .filter({ hasText: 'Fehler: Die automatische Installation gibt es nur unter Windows. Unter Linux bitte mit der Paketverwaltung installieren: sudo apt install ffmpeg' })
      .waitFor();
    assert.equal(await button.isDisabled(), false);
    assert.equal(await page.locator('#install-status .download-status').count(), 1);
  }
  assert.equal(await page.locator('#install-status .bar').evaluate((b) => b.style.width), '0%');
  await screenshot(page, 'settings-ffmpeg');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the download view formats sizes, shares and speeds', async () => {
  const { page } = await newPage(browser, server.baseURL);
  await page.goto('/settings#ffmpeg');
  const sizes = await page.evaluate(() =>
    [undefined, 0, -5, 512, 1536, 1048576, 5 * 2 ** 40].map((n) => formatBytes(n)));
  assert.deepEqual(sizes, ['–', '–', '–', '512 B', '1.5 KiB', '1.0 MiB', '5120.0 GiB']);

  const view = await page.evaluate(() => {
    const v = renderDownload({
      progress: { phase: 'downloading', downloaded: 3 * 2 ** 20, total: 12 * 2 ** 20, bytes_per_second: 1536 },
    });
    const read = () => ({
      heading: v.querySelector('strong').textContent,
      size: v.querySelector('.download-size').textContent,
      speed: v.querySelector('.download-speed').textContent,
      width: v.querySelector('.bar').style.width,
    });
    const downloading = read();
    renderDownload({ progress: { phase: 'verifying', downloaded: 20, total: 10 } });
    const verifying = read();
    renderDownload({});
    return { downloading, verifying, none: read() };
  });
  assert.deepEqual(view.downloading, {
    heading: 'FFmpeg wird heruntergeladen …',
    size: '3.0 MiB / 12.0 MiB · 25.0 %',
    speed: '1.5 KiB/s',
    width: '25%',
  });
  assert.deepEqual(view.verifying, {
    heading: 'Prüfsumme wird geprüft …',
    size: '20 B / 10 B · 100.0 %',
    speed: '',
    width: '100%',
  });
  assert.deepEqual(view.none, { heading: 'Installation läuft …', size: '–', speed: '', width: '0%' });
  await page.context().close();
});

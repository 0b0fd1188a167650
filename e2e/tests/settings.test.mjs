// The settings page in a real browser: tabs and the fragment, saving the library form, the
// scan panel following a scan of generated media, a press while a scan runs, the FFmpeg
// installation on a system without an installer, and the byte formatting of the download view.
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

test('saving the library form shows the saved values', async () => {
  const music = library('saved music', 1);
  const { page, errors } = await newPage(browser, server.baseURL);
  await page.goto('/settings');
  await page.locator('textarea[name=libraries]').fill(`\r\n  ${music} \r\n\r\n`);
  await page.locator('textarea[name=audiobook_libraries]').fill('/hörbücher/eins\n/hörbücher/zwei');
  await page.locator('input[name=ffmpeg_path]').fill('');
  await page.locator('main form button[type=submit]').click();
  await page.waitForURL('**/settings?saved=1#library');
  assert.equal(await page.locator('textarea[name=libraries]').inputValue(), `${music}\n`);
  assert.equal(
    await page.locator('textarea[name=audiobook_libraries]').inputValue(),
    '/hörbücher/eins\n/hörbücher/zwei\n',
  );
  // An empty field keeps the configured program.
  assert.equal(await page.locator('input[name=ffmpeg_path]').inputValue(), 'ffmpeg');
  const config = fs.readFileSync(path.join(server.dir, 'config.toml'), 'utf8');
  assert.ok(config.includes(JSON.stringify(music)), config);
  assert.deepEqual(errors, []);
  await page.context().close();
});

async function saveLibraries(page, folders) {
  await page.goto('/settings');
  await page.locator('textarea[name=libraries]').fill(folders.join('\n'));
  // No audiobook folders: a missing one would count as a scan error.
  await page.locator('textarea[name=audiobook_libraries]').fill('');
  await page.locator('main form button[type=submit]').click();
  await page.waitForURL('**/settings?saved=1#library');
}

test('the scan button starts a scan and the status line counts up to the end', async () => {
  const count = 24;
  const music = library('scan music', count);
  const { page, errors } = await newPage(browser, server.baseURL);
  await saveLibraries(page, [music]);
  await page.goto('/settings#scan');
  assert.equal(await page.locator('#scan-title').textContent(), 'Bereit');
  assert.equal(await page.locator('#scan-status').textContent(), 'Noch kein Scan gestartet.');
  await recordStatusLine(page);

  await page.locator('#settings-scan').click();
  const final = `${count} von ${count} Titeln verarbeitet · ${count} aktualisiert · 0 Fehler`;
  await page.locator('#scan-status', { hasText: final }).waitFor({ timeout: 600_000 });
  assert.equal(await page.locator('#scan-title').textContent(), 'Scan abgeschlossen');
  assert.equal(await page.locator('#settings-scan').isDisabled(), false);

  const texts = await page.evaluate(() => window.__statusTexts);
  const processed = texts.map((t) => Number(/^(\d+) von \d+ Titeln/.exec(t)?.[1]));
  assert.ok(processed.every((n) => Number.isInteger(n)), texts.join(' | '));
  assert.ok(processed[0] < count, `first poll already at the end: ${texts.join(' | ')}`);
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
  await recordStatusLine(page);

  // Another tab starts the scan; this page still shows the button as usable.
  const started = await server.fetch('/api/scan', { method: 'POST' });
  assert.equal(started.status, 200);
  await page.locator('#settings-scan').click();
  const final = `${24 + count} von ${24 + count} Titeln verarbeitet · ${count} aktualisiert · 0 Fehler`;
  await page.locator('#scan-status', { hasText: final }).waitFor({ timeout: 600_000 });

  const texts = await page.evaluate(() => window.__statusTexts);
  assert.equal(texts[0], 'Der Scan läuft bereits oder konnte nicht gestartet werden.');
  assert.ok(texts.length >= 2, texts.join(' | '));
  assert.equal(await page.locator('#scan-title').textContent(), 'Scan abgeschlossen');
  await waitScanEnd();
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
      .filter({ hasText: 'Fehler: automatic installation is currently only available on Windows' })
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

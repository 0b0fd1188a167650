// page_browser_bench measures the page in headless Chromium over libraries of 10,000 and
// 50,000 tracks, next to a naive baseline of the same page:
//
//   usable      navigation to "/?view=tracks" until the load event, then a click on the first
//               play button until the player has taken the track (the audio source is set)
//   to tracks   in-page navigation from the album grid to the track list (a click on "Titel"
//               until the first frame with the new list)
//   to albums   in-page navigation from the track list to the album grid
//   bytes/track size of "/?view=tracks" divided by the number of tracks
//
// The naive baseline is built here only: a small proxy in front of the same server rewrites
// every page the way a template engine that knows nothing better would write it: each row's
// record in a double-quoted attribute with every '"' as &#34; (and ' + < > & as references),
// and no blocks that let the browser skip off-screen rows.
//
// Each figure is the median of RUNS runs (default 3), each in a new browser context.
//
// Build and run (from the repository root; the e2e packages provide playwright-core):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BENCH=ON
//   ninja -C build-bench quaverdeck page_bench
//   (cd e2e && npm ci)
//   node bench/page_browser_bench.mjs build-bench/quaverdeck build-bench/bench/page_bench
// Environment: SIZES (default "10000,50000"), RUNS (3), NAIVE=0 to leave out the baseline.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { freePort, launchBrowser } from '../e2e/lib/harness.mjs';

const [bin, pageBench] = process.argv.slice(2).map((p) => path.resolve(p));
if (!bin || !pageBench) {
  console.error('usage: node bench/page_browser_bench.mjs <quaverdeck> <page_bench>');
  process.exit(2);
}
const SIZES = (process.env.SIZES || '10000,50000').split(',').map(Number);
const RUNS = Number(process.env.RUNS || 3);
const NAIVE = process.env.NAIVE !== '0';

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

async function startServer(dir) {
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'config.toml'),
    `listen_address = "127.0.0.1:${port}"\ndatabase_path = "${path.join(dir, 'library.db')}"\n`);
  const child = spawn(bin, ['-config', 'config.toml'], { cwd: dir, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(base + '/health')).ok) break;
    } catch (e) {
      if (i > 400) throw new Error('server did not start');
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  return { base, stop: () => new Promise((r) => { child.on('exit', r); child.kill('SIGTERM'); }) };
}

function naiveAttr(s) {
  return s.replace(/[&'<>"+]/g, (c) => ({ '&': '&amp;', "'": '&#39;', '<': '&lt;', '>': '&gt;', '"': '&#34;', '+': '&#43;' })[c]);
}

function naivePage(html) {
  return html
    .replace(/data-track='([^']*)'/g, (m, v) =>
      'data-track="' + naiveAttr(v.replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&amp;/g, '&')) + '"')
    .replace(/<div class="rows">/g, '')
    .replace(/<\/div><\/div>\n/g, '</div>\n')
    .replace(/(★<\/button><\/div>)/g, '$1\n');
}

// startNaiveProxy serves the server's pages rewritten as above; everything else passes.
async function startNaiveProxy(upstream) {
  const port = await freePort();
  const server = http.createServer(async (req, res) => {
    const up = await fetch(upstream + req.url, { method: req.method, headers: { 'x-requested-with': req.headers['x-requested-with'] || '' } });
    const type = up.headers.get('content-type') || '';
    if (type.startsWith('text/html')) {
      const body = Buffer.from(naivePage(await up.text()));
      res.writeHead(up.status, { 'content-type': type, 'content-length': body.length });
      res.end(body);
      return;
    }
    const body = Buffer.from(await up.arrayBuffer());
    res.writeHead(up.status, { 'content-type': type });
    res.end(body);
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${port}`, stop: () => new Promise((r) => server.close(r)) };
}

// The times are taken with the page's own clock, so that the driver's work (locating elements,
// its checks before a click, its polling) is not counted: "usable" runs from the navigation's
// start (performance.timeOrigin) to the moment the play button's handler has set the audio
// source; an in-page move runs from the click on the header link until the first frame after
// the new main element is in place has been rendered. The clicks are real mouse clicks at the element's position.
async function clickAt(page, selector) {
  const box = await page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

async function inPageMove(page, linkText, heading) {
  await page.evaluate(() => {
    window.__moved = new Promise((resolve) => {
      let clickedAt = 0;
      document.addEventListener('click', () => { clickedAt = performance.now(); }, { capture: true, once: true });
      const observer = new MutationObserver(() => {
        observer.disconnect();
        // After the frame that follows the swap has been rendered.
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - clickedAt), 0));
      });
      observer.observe(document.body, { childList: true });
    });
  });
  await clickAt(page, `header nav a[href="${linkText}"]`);
  const ms = await page.evaluate(() => window.__moved);
  await page.locator('main h1', { hasText: heading }).waitFor();
  return Math.round(ms);
}

async function measure(browser, base, tracks) {
  const bytes = (await (await fetch(base + '/?view=tracks')).arrayBuffer()).byteLength;
  const usable = [];
  const toTracks = [];
  const toAlbums = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    page.setDefaultTimeout(300000);
    await page.goto(base + '/?view=tracks', { waitUntil: 'load', timeout: 300000 });
    await page.evaluate(() => {
      window.__srcSetAt = 0;
      new MutationObserver(() => {
        if (!window.__srcSetAt) window.__srcSetAt = performance.now();
      }).observe(document.getElementById('audio'), { attributes: true, attributeFilter: ['src'] });
    });
    await clickAt(page, 'main .track button[data-track]');
    await page.waitForFunction(() => window.__srcSetAt > 0);
    usable.push(Math.round(await page.evaluate(() => window.__srcSetAt)));

    toAlbums.push(await inPageMove(page, '/?view=albums', 'Alben'));
    toTracks.push(await inPageMove(page, '/?view=tracks', 'Alle Titel'));
    await context.close();
  }
  return { bytes, perTrack: bytes / tracks, usable: median(usable), toTracks: median(toTracks), toAlbums: median(toAlbums) };
}

const browser = await launchBrowser();
const rows = [];
for (const n of SIZES) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-page-browser-'));
  execFileSync(pageBench, ['--make-db', path.join(dir, 'library.db'), '--tracks', String(n)]);
  const server = await startServer(dir);
  const proxy = await startNaiveProxy(server.base);
  const variants = [['quaverdeck', server.base]];
  if (NAIVE) variants.push(['naive', proxy.base]);
  for (const [variant, base] of variants) {
    const m = await measure(browser, base, n);
    rows.push({ tracks: n, variant, ...m });
    console.log(`${n} tracks, ${variant}: usable ${m.usable} ms, to tracks ${m.toTracks} ms, ` +
      `to albums ${m.toAlbums} ms, ${(m.bytes / 1e6).toFixed(1)} MB, ${m.perTrack.toFixed(0)} bytes/track`);
  }
  await proxy.stop();
  await server.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
await browser.close();

console.log('\n| tracks | page | usable (load + play click) | in-page to tracks | in-page to albums | page size | bytes/track |');
console.log('|---:|---|---:|---:|---:|---:|---:|');
for (const r of rows) {
  console.log(`| ${r.tracks} | ${r.variant} | ${r.usable} ms | ${r.toTracks} ms | ${r.toAlbums} ms | ` +
    `${(r.bytes / 1e6).toFixed(1)} MB | ${r.perTrack.toFixed(0)} |`);
}

// Files the browser cannot play, played in the page converted by the server: a WMA track (known
// by its name, asked for converted at once), an AIFF track (tried as it is, converted after the
// browser refuses it) and a WMA chapter resumed at its stored second. Seeking in a converted
// stream reloads it from the asked second.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { newPage, row, useServer } from '../lib/harness.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-convert-'));
function make(name, codec, freq) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `sine=frequency=${freq}:duration=20`, '-ac', '2', '-c:a', codec, file]);
  return { file, size: fs.statSync(file).size };
}
const wma = make('track.wma', 'wmav2', 400);
const aiff = make('track.aiff', 'pcm_s16be', 500);
const chapter = make('chapter.wma', 'wmav2', 600);
const q = (s) => "'" + s.replace(/'/g, "''") + "'";

// The rows a scan of these files would write, entered directly so the shared test library
// stays as it is.
const env = useServer({
  sql: `
    INSERT INTO tracks(path,filename,title,artist,album_artist,album,duration,codec,container,size,modified_at,added_at)
      VALUES(${q(wma.file)},'track.wma','WMA-Titel','Umwandler','Umwandler','Umwandlung',20,'wmav2','asf',${wma.size},1,1),
            (${q(aiff.file)},'track.aiff','AIFF-Titel','Umwandler','Umwandler','Umwandlung',20,'pcm_s16be','aiff',${aiff.size},1,1);
    INSERT INTO audiobook_chapters(path,filename,book_path,book_title,title,duration,container,size,modified_at,playback_position,last_played)
      VALUES(${q(chapter.file)},'chapter.wma',${q(dir)},'Umgewandeltes Buch','WMA-Kapitel',20,'asf',${chapter.size},1,8,1);
  `,
});

function playing(page, src, after) {
  return page.waitForFunction(([s, t]) => {
    const a = document.getElementById('audio');
    return a.getAttribute('src') === s && !a.paused && a.currentTime > t;
  }, [src, after]);
}

async function idOf(page, title) {
  return JSON.parse(await row(page, title).locator('button[data-track]').getAttribute('data-track')).id;
}

test('a WMA and an AIFF track play converted, and seeking restarts the conversion there', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=tracks');
  const wmaID = await idOf(page, 'WMA-Titel');
  const aiffID = await idOf(page, 'AIFF-Titel');

  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/stream/')) asked.push(new URL(r.url()).pathname + new URL(r.url()).search); });
  await row(page, 'WMA-Titel').locator('button[data-track]').click();
  await playing(page, `/stream/${wmaID}?format=opus`, 0.3);
  assert.ok(!asked.includes(`/stream/${wmaID}`), 'a WMA file is asked for converted at once');
  assert.equal(await page.locator('#player-duration').textContent(), '0:20');

  // The end of a drag on the seek bar reloads from that second; the clock counts from there.
  await page.locator('#player-seek').evaluate((el) => {
    el.value = 10;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await playing(page, `/stream/${wmaID}?format=opus&t=10`, 0.3);
  await page.waitForFunction(() => /^0:1\d$/.test(document.getElementById('player-current').textContent));
  const stored = page.waitForRequest((r) => r.url().endsWith(`/api/tracks/${wmaID}/progress`));
  await page.locator('#player-toggle').click();
  const position = JSON.parse((await stored).postData()).position;
  assert.ok(position > 10 && position < 13, String(position));

  // The browser refuses AIFF; the player asks for it converted and plays on.
  await row(page, 'AIFF-Titel').locator('button[data-track]').click();
  await playing(page, `/stream/${aiffID}?format=opus`, 0.3);
  assert.ok(asked.includes(`/stream/${aiffID}`), 'the file itself was tried first');
  await page.locator('main h1').click();
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((id) => /[?&]t=5$/.test(document.getElementById('audio').getAttribute('src')) &&
    !document.getElementById('audio').paused, aiffID);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a converted chapter resumes at its stored second', async () => {
  const { page, errors } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?' + new URLSearchParams({ view: 'audiobooks', book: dir }));
  const id = JSON.parse(await page.locator('main [data-chapter]').getAttribute('data-chapter')).id;
  await page.locator('main [data-chapter]').click();
  await playing(page, `/audiobook-stream/${id}?format=opus&t=8`, 0.2);
  await page.waitForFunction(() => /^0:(0[89]|1\d)$/.test(document.getElementById('player-current').textContent));
  assert.deepEqual(errors, []);
  await page.context().close();
  fs.rmSync(dir, { recursive: true, force: true });
});

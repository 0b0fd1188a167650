// The app interface driven by a Subsonic client library that apps are built on, against the
// real server: token and API-key logins (the key one over form posts), browsing folders,
// artists and albums, the whole library paged through an empty search, a stored and a
// converted stream checked with ffprobe, favourites and plays as the page sees them,
// playlists, the play queue, and a bookmark on a chapter that the page then resumes from.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { SubsonicAPI } from 'subsonic-api';
import { newPage, useServer } from '../lib/harness.mjs';

const PASSWORD = 'Haushalt-Test-1';
const env = useServer({ password: PASSWORD });

function client(extra = {}) {
  return new SubsonicAPI({ url: env.server.baseURL, auth: { username: 'telefon', password: PASSWORD }, ...extra });
}

function ok(reply) {
  assert.equal(reply.status, 'ok', JSON.stringify(reply.error));
  assert.equal(reply.openSubsonic, true);
  return reply;
}

async function probe(res) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qd-sub-')), 'audio');
  fs.writeFileSync(file, Buffer.from(await res.arrayBuffer()));
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries',
    'stream=codec_name,sample_rate,bit_rate:format=bit_rate,duration', '-of', 'json', file]);
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
  return JSON.parse(out);
}

async function apiKey() {
  const res = await env.server.fetch('/api/access/keys', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ name: 'Telefon' }),
  });
  assert.equal(res.status, 201);
  return (await res.json()).key;
}

test('logins by token and by API key, the wrong ones refused', async () => {
  ok(await client().ping());
  const ext = ok(await client().getOpenSubsonicExtensions()).openSubsonicExtensions.map((e) => e.name);
  assert.deepEqual(ext.sort(), ['apiKeyAuthentication', 'formPost', 'transcodeOffset']);
  const key = await apiKey();
  const byKey = new SubsonicAPI({ url: env.server.baseURL, auth: { apiKey: key }, post: true });
  ok(await byKey.ping());
  assert.equal(ok(await byKey.getUser({ username: 'telefon' })).user.streamRole, true);
  const wrongKey = await new SubsonicAPI({ url: env.server.baseURL, auth: { apiKey: key + 'x' } }).ping();
  assert.equal(wrongKey.error.code, 44);
  const wrong = await new SubsonicAPI({ url: env.server.baseURL, auth: { username: 'telefon', password: 'falsch' } }).ping();
  assert.equal(wrong.error.code, 40);
});

test('folders, artists and albums, and the whole library through an empty search', async () => {
  const api = client();
  const folders = ok(await api.getMusicFolders()).musicFolders.musicFolder;
  assert.deepEqual(folders.map((f) => f.name), ['Musik', 'Hörbücher']);
  const artists = ok(await api.getArtists()).artists.index.flatMap((i) => i.artist);
  const band = artists.find((a) => a.name === 'Band');
  assert.ok(band && artists.some((a) => a.name === 'Hörbücher'));
  const artist = ok(await api.getArtist({ id: band.id })).artist;
  assert.deepEqual(artist.album.map((a) => a.name), ['Debut']);
  const album = ok(await api.getAlbum({ id: artist.album[0].id })).album;
  assert.deepEqual(album.song.map((s) => s.title), ['Erster Titel', 'Zweiter Titel', 'Dritter Titel']);
  const dir = ok(await api.getMusicDirectory({ id: album.id })).directory;
  assert.equal(dir.child.length, 3);

  // An app syncing the library pages through search3 with an empty query.
  const all = [];
  for (let offset = 0; ; offset += 5) {
    const page = ok(await api.search3({ query: '', songCount: 5, songOffset: offset, artistCount: 0, albumCount: 0 }));
    all.push(...page.searchResult3.song);
    if (page.searchResult3.song.length < 5) break;
  }
  assert.equal(new Set(all.map((s) => s.id)).size, 15); // 7 tracks, 8 chapters (one a whole book)
  assert.equal(all.filter((s) => s.type === 'audiobook').length, 8);
  const books = ok(await api.getAlbumList2({ type: 'alphabeticalByName', size: 500, musicFolderId: 2 })).albumList2.album;
  assert.deepEqual(books.map((b) => b.name), ['Mein Buch & Co', 'Nachtgeschichten', 'Zwei CDs']);
});

test('a stored stream and a converted one', async () => {
  const api = client();
  const song = ok(await api.search3({ query: 'Erster', songCount: 1 })).searchResult3.song[0];
  const raw = await api.stream({ id: song.id, format: 'raw' });
  assert.equal(raw.headers.get('accept-ranges'), 'bytes');
  assert.equal(Number(raw.headers.get('content-length')), song.size);
  assert.equal((await probe(raw)).streams[0].codec_name, 'mp3');

  const opus = await api.stream({ id: song.id, format: 'opus', maxBitRate: 96 });
  assert.equal(opus.headers.get('content-type'), 'audio/ogg');
  assert.equal(opus.headers.get('accept-ranges'), 'none');
  const o = await probe(opus);
  assert.equal(o.streams[0].codec_name, 'opus');
  assert.ok(Math.abs(Number(o.format.duration) - 30) < 1, o.format.duration);

  const mp3 = await api.stream({ id: song.id, format: 'mp3', maxBitRate: 32, timeOffset: 20 });
  assert.equal(mp3.headers.get('accept-ranges'), 'none');
  const m = await probe(mp3);
  assert.equal(m.streams[0].codec_name, 'mp3');
  assert.equal(Number(m.streams[0].bit_rate), 64000); // the lowest of the offered rates
  assert.ok(Math.abs(Number(m.format.duration) - 10) < 1, m.format.duration);
});

test('favourites and plays are the page\'s', async () => {
  const api = client();
  const song = ok(await api.search3({ query: 'Love Song', songCount: 1 })).searchResult3.song[0];
  ok(await api.star({ id: song.id }));
  ok(await api.scrobble({ id: song.id }));
  const starred = ok(await api.getStarred2()).starred2.song.map((s) => s.id);
  assert.deepEqual(starred, [song.id]);
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=favorites');
  const rows = await page.locator('main [data-track]').evaluateAll((els) =>
    els.map((el) => JSON.parse(el.getAttribute('data-track'))).filter((t) => t.Favorite));
  assert.deepEqual(rows.map((t) => [t.Title, t.PlayCount]), [['Love Song', 1]]);
  await page.context().close();
  ok(await api.unstar({ id: song.id }));
});

test('playlists, the play queue and a bookmark on a chapter', async () => {
  const api = client();
  const songs = ok(await api.search3({ query: 'Titel', songCount: 3 })).searchResult3.song;
  const made = ok(await api.createPlaylist({ name: 'Autofahrt', songId: songs.map((s) => s.id) })).playlist;
  assert.equal(made.songCount, 3);
  ok(await api.updatePlaylist({ playlistId: made.id, songIndexToRemove: [0] }));
  const lists = await (await env.server.fetch('/api/playlists')).json();
  assert.deepEqual(lists.map((p) => [p.Name, p.Tracks]), [['Autofahrt', 2]]);

  const book = ok(await api.getAlbumList2({ type: 'alphabeticalByName', size: 1, musicFolderId: 2 })).albumList2.album[0];
  const chapters = ok(await api.getAlbum({ id: book.id })).album.song;
  assert.deepEqual(chapters.map((c) => c.title), ['Kapitel 1', 'Kapitel 2', 'Kapitel 10']);
  ok(await api.savePlayQueue({ id: [songs[1].id, chapters[1].id], current: chapters[1].id, position: 1500 }));
  const queue = ok(await api.getPlayQueue()).playQueue;
  assert.deepEqual(queue.entry.map((e) => e.id), [songs[1].id, chapters[1].id]);
  assert.equal(queue.position, 1500);

  // The phone stops 2.25 s into chapter 2; the page shows and resumes that position.
  ok(await api.createBookmark({ id: chapters[1].id, position: 2250 }));
  const marks = ok(await api.getBookmarks()).bookmarks.bookmark;
  assert.deepEqual(marks.map((b) => [b.entry.id, b.position]), [[chapters[1].id, 2250]]);
  const { page } = await newPage(env.browser, env.server.baseURL);
  await page.goto('/?view=audiobooks');
  await page.locator('main a.card', { hasText: 'Mein Buch' }).click();
  await page.locator('main [data-chapter]').first().waitFor();
  const positions = await page.locator('main [data-chapter]').evaluateAll((els) =>
    els.map((el) => JSON.parse(el.getAttribute('data-chapter'))).map((c) => [c.Title, c.PlaybackPosition]));
  assert.deepEqual(positions, [['Kapitel 1', 0], ['Kapitel 2', 2.25], ['Kapitel 10', 0]]);
  await page.context().close();
});

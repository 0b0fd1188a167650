// quaverdeck page script: the player with its queues and saved state, the in-page navigation
// that keeps the music playing, and the small library actions (favourites, playlists).
//
// The markup calls play, playChapter, favorite, removeFromPlaylist and deletePlaylist by name,
// so they are plain global functions. Optional page parts bring their own script, loaded
// before this one, and are started from the set-up at the end if they are there:
// setupSettingsPage (settings tabs and scan status) and setupMetadataPanel (album pages).
'use strict';

const audio = document.getElementById('audio');
const nowTitle = document.getElementById('nowTitle');
const nowArtist = document.getElementById('nowArtist');
const playerArt = document.querySelector('.player-art');
const pageData = window.QD_PAGE || {};

let current = null;
let audioChapter = null;
let audiobookIndex = -1;
let audiobookQueue = Array.isArray(pageData.chapters) ? pageData.chapters : [];
// musicQueue holds the records of the view's play buttons, in document order. It is read from
// the buttons the first time next or previous needs it: a page of the whole library carries
// tens of thousands of records, and parsing them all at every load would delay the page for
// a list that is often never used.
let musicQueue = [];
let musicQueueButtons = null;
const playerStateKey = 'quaverDeckPlayerState';
let lastPlayerSave = 0;
// The chapter list the playing chapter belongs to; it outlives in-page moves to other views,
// so the saved state keeps the right book.
let playingQueue = [];

// ---- helpers ------------------------------------------------------------------------------

function parseRecord(text) {
  if (!text) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' ? value : null;
  } catch (e) {
    return null;
  }
}

// clock writes seconds as minutes and two-digit seconds; hours are not split off.
function clock(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '0:00';
  const s = Math.floor(seconds);
  const rest = s % 60;
  return Math.floor(s / 60) + ':' + (rest < 10 ? '0' : '') + rest;
}

function startPlayback() {
  const started = audio.play();
  if (started && started.catch) started.catch(() => {});
}

function setArt(url) {
  if (!playerArt) return;
  if (url) {
    playerArt.style.backgroundImage = 'url("' + url + '")';
    playerArt.classList.add('has-cover');
  } else {
    playerArt.style.backgroundImage = '';
    playerArt.classList.remove('has-cover');
  }
}

function sendProgress(url, position, completed) {
  fetch(url, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ position: position, completed: completed }),
  }).catch(() => {});
}

function trackProgressURL(track) {
  return '/api/tracks/' + track.id + '/progress';
}

function chapterProgressURL(chapter) {
  return '/api/audiobook-chapters/' + chapter.id + '/progress';
}

// ---- playing ------------------------------------------------------------------------------

function showTrack(track) {
  current = track;
  audioChapter = null;
  audio.src = '/stream/' + track.id;
  nowTitle.textContent = track.Title;
  nowArtist.textContent = track.Artist + ' · ' + track.Album;
  setArt(track.Cover ? '/cover/' + track.id : '');
  startPlayback();
}

function play(button) {
  const track = parseRecord(button && button.getAttribute('data-track'));
  if (track) showTrack(track);
}

function showChapter(chapter, index, queueLength) {
  audio.src = '/audiobook-stream/' + chapter.id;
  nowTitle.textContent = chapter.Title;
  nowArtist.textContent = chapter.BookTitle + ' · Kapitel ' + (index + 1) + ' von ' + queueLength;
}

function startAudiobookChapter(index) {
  if (!audio || index < 0 || index >= audiobookQueue.length) return;
  const chapter = audiobookQueue[index];
  audiobookIndex = index;
  audioChapter = chapter;
  playingQueue = audiobookQueue;
  current = null;
  setArt('');
  showChapter(chapter, index, audiobookQueue.length);
  audio.addEventListener('loadedmetadata', () => {
    // Another chapter or track may have been started before this one's metadata arrived.
    if (audioChapter !== chapter) return;
    const position = chapter.PlaybackPosition;
    if (position > 0 && position < audio.duration - 5) audio.currentTime = position;
    startPlayback();
  }, { once: true });
}

function playChapter(button) {
  const chapter = parseRecord(button && button.getAttribute('data-chapter'));
  if (!chapter) return;
  startAudiobookChapter(audiobookQueue.findIndex((c) => c.id === chapter.id));
}

function nextItem() {
  if (audioChapter) {
    if (audiobookIndex + 1 < audiobookQueue.length) startAudiobookChapter(audiobookIndex + 1);
    return;
  }
  if (!current) return;
  const queue = currentMusicQueue();
  const i = queue.findIndex((t) => t.id === current.id);
  if (i >= 0 && i + 1 < queue.length) showTrack(queue[i + 1]);
}

function previousItem() {
  if (audio.currentTime > 5) {
    audio.currentTime = 0;
    return;
  }
  if (audioChapter) {
    if (audiobookIndex - 1 >= 0) startAudiobookChapter(audiobookIndex - 1);
    return;
  }
  if (!current) return;
  const queue = currentMusicQueue();
  const i = queue.findIndex((t) => t.id === current.id);
  if (i > 0) showTrack(queue[i - 1]);
}

// ---- progress reports ---------------------------------------------------------------------

function setupTrackProgress() {
  if (!audio) return;
  setInterval(() => {
    if (current && !audio.paused) sendProgress(trackProgressURL(current), audio.currentTime, false);
  }, 15000);
  audio.addEventListener('ended', () => {
    if (current) sendProgress(trackProgressURL(current), 0, true);
  });
}

function setupChapterProgress() {
  if (!audio || audiobookQueue.length === 0) return;
  setInterval(() => {
    if (audioChapter) sendProgress(chapterProgressURL(audioChapter), audio.currentTime, false);
  }, 10000);
  audio.addEventListener('ended', () => {
    if (!audioChapter) return;
    sendProgress(chapterProgressURL(audioChapter), 0, true);
    if (audiobookIndex + 1 < audiobookQueue.length) startAudiobookChapter(audiobookIndex + 1);
  });
}

// ---- saved player state -------------------------------------------------------------------

function savePlayerState() {
  if (!audio || !audio.getAttribute('src')) return;
  const now = Date.now();
  if (now - lastPlayerSave < 500) return;
  lastPlayerSave = now;
  const state = {
    src: audio.getAttribute('src'),
    position: audio.currentTime || 0,
    playing: !audio.paused,
    title: nowTitle.textContent,
    subtitle: nowArtist.textContent,
    current: current,
    chapter: audioChapter,
    queue: audioChapter ? playingQueue : [],
    index: audiobookIndex,
  };
  try {
    sessionStorage.setItem(playerStateKey, JSON.stringify(state));
  } catch (e) {
    // Storage full or disabled: the player simply starts empty next time.
  }
}

function restorePlayerState() {
  let state = null;
  try {
    state = JSON.parse(sessionStorage.getItem(playerStateKey));
  } catch (e) {
    return;
  }
  if (!state || typeof state !== 'object' || !state.src) return;
  current = state.current && typeof state.current === 'object' ? state.current : null;
  audioChapter = state.chapter && typeof state.chapter === 'object' ? state.chapter : null;
  audiobookIndex = Number.isInteger(state.index) ? state.index : -1;
  audio.src = state.src;
  nowTitle.textContent = state.title || 'Nichts läuft';
  nowArtist.textContent = state.subtitle || '';
  setArt(current && current.Cover ? '/cover/' + current.id : '');
  audio.addEventListener('loadedmetadata', () => {
    const position = Number(state.position);
    if (position > 0 && position < audio.duration) audio.currentTime = position;
    if (state.playing) startPlayback();
  }, { once: true });

  if (audioChapter && audiobookQueue.length === 0 && Array.isArray(state.queue)) {
    // This page has no chapters of its own, so the saved queue carries the book on.
    const queue = state.queue;
    playingQueue = queue;
    audio.addEventListener('ended', () => {
      if (!audioChapter) return;  // a track was started since; its end starts no chapter
      const next = audiobookIndex + 1;
      if (next < 0 || next >= queue.length) return;
      audiobookIndex = next;
      audioChapter = queue[next];
      showChapter(audioChapter, next, queue.length);
      startPlayback();
    });
  }
}

// ---- transport ----------------------------------------------------------------------------

function setupTransport() {
  if (!audio) return;
  const toggle = document.getElementById('player-toggle');
  const prev = document.getElementById('player-prev');
  const next = document.getElementById('player-next');
  const seek = document.getElementById('player-seek');
  const elapsed = document.getElementById('player-current');
  const total = document.getElementById('player-duration');
  const volume = document.getElementById('player-volume');
  let dragging = false;

  toggle.addEventListener('click', () => {
    if (!audio.getAttribute('src')) return;
    if (audio.paused) startPlayback();
    else audio.pause();
  });
  const showState = () => { toggle.textContent = audio.paused ? '▶' : '❚❚'; };
  audio.addEventListener('play', showState);
  audio.addEventListener('pause', showState);
  audio.addEventListener('ended', showState);
  next.addEventListener('click', nextItem);
  prev.addEventListener('click', previousItem);

  audio.addEventListener('loadedmetadata', () => {
    const d = audio.duration;
    seek.max = Number.isFinite(d) ? d : 0;
    total.textContent = clock(d);
  });
  audio.addEventListener('timeupdate', () => {
    if (!dragging) seek.value = audio.currentTime;
    elapsed.textContent = clock(audio.currentTime);
  });
  seek.addEventListener('pointerdown', () => { dragging = true; });
  const endDrag = () => { dragging = false; };
  seek.addEventListener('pointerup', endDrag);
  seek.addEventListener('pointercancel', endDrag);
  seek.addEventListener('change', endDrag);
  seek.addEventListener('input', () => {
    if (Number.isFinite(audio.duration)) audio.currentTime = Number(seek.value);
  });

  audio.volume = Number(volume.value);
  volume.addEventListener('input', () => { audio.volume = Number(volume.value); });
}

// ---- in-page navigation -------------------------------------------------------------------

let navigationSeq = 0;

async function navigateWithoutStopping(url, addHistory = true) {
  // A later navigation wins over an earlier one whose answer arrives late.
  const seq = ++navigationSeq;
  let text;
  try {
    const res = await fetch(url, { headers: { 'X-Requested-With': 'QuaverDeck' } });
    if (seq !== navigationSeq) return;
    // A session that ran out sends the page to the login, which brings the user back here.
    if (res.redirected && new URL(res.url).pathname === '/login') {
      window.location.assign(res.url);
      return;
    }
    if (!res.ok) {
      window.location.assign(url);
      return;
    }
    text = await res.text();
  } catch (e) {
    return;
  }
  if (seq !== navigationSeq) return;
  const doc = new DOMParser().parseFromString(text, 'text/html');
  const main = doc.querySelector('main');
  const here = document.querySelector('main');
  if (!main || !here) {
    window.location.assign(url);
    return;
  }
  here.replaceWith(document.adoptNode(main));
  document.title = doc.title;
  if (addHistory) history.pushState(null, '', url);
  hydrateDynamicPage();
  window.scrollTo({ top: 0, left: 0, behavior: 'instant' });
}

function onDocumentClick(event) {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  const link = event.target instanceof Element ? event.target.closest('a') : null;
  if (!link || !link.hasAttribute('href')) return;
  const url = new URL(link.getAttribute('href'), window.location.href);
  if (url.origin !== window.location.origin || url.pathname === '/settings') return;
  if (url.pathname !== '/') return;
  event.preventDefault();
  navigateWithoutStopping(url.pathname + url.search + url.hash, true);
}

function onDocumentSubmit(event) {
  const form = event.target;
  if (!(form instanceof HTMLFormElement)) return;
  if (form.id === 'create-playlist') {
    event.preventDefault();
    createPlaylist(form);
    return;
  }
  if (!form.classList.contains('search')) return;
  event.preventDefault();
  // The form names no target, so it goes to the current address with its query replaced.
  const url = new URL(form.action || window.location.href);
  url.search = new URLSearchParams(new FormData(form)).toString();
  url.hash = '';
  navigateWithoutStopping(url.pathname + url.search, true);
}

function onHistoryMove() {
  if (window.location.pathname === '/settings') {
    // The settings page moves between its tabs through the fragment; only when a library view
    // was swapped into a page loaded as /settings does going back there need the real page.
    if (!document.querySelector('main [data-tab]')) window.location.reload();
    return;
  }
  navigateWithoutStopping(window.location.pathname + window.location.search, false);
}

// hydrateDynamicPage refills the queues from the view on the page and gives each track row its
// add-to-playlist button.
function hydrateDynamicPage() {
  audiobookQueue = collectRecords(document.querySelectorAll('[data-chapter]'), 'data-chapter');
  musicQueueButtons = document.querySelectorAll('[data-track]');
  musicQueue = [];
  const template = document.createElement('button');
  template.type = 'button';
  template.className = 'fav playlist-add';
  template.textContent = '＋';
  template.title = 'Zu Playlist hinzufügen';
  // The play button is a direct child of its row, and the add button is appended last; going
  // by the buttons avoids a search inside each of tens of thousands of rows.
  for (const button of document.querySelectorAll('.track > [data-track]')) {
    const row = button.parentElement;
    if (row.lastElementChild.classList.contains('playlist-add')) continue;
    row.appendChild(template.cloneNode(true));
  }
}

function currentMusicQueue() {
  if (musicQueueButtons) {
    musicQueue = collectRecords(musicQueueButtons, 'data-track');
    musicQueueButtons = null;
  }
  return musicQueue;
}

function collectRecords(elements, attribute) {
  const records = [];
  for (const el of elements) {
    const record = parseRecord(el.getAttribute(attribute));
    if (record) records.push(record);
  }
  return records;
}

// One listener serves every add button, however many rows the page holds.
function onAddButtonClick(event) {
  const button = event.target instanceof Element ? event.target.closest('.playlist-add') : null;
  if (!button) return;
  const row = button.closest('.track');
  const track = parseRecord(row && row.querySelector('[data-track]').getAttribute('data-track'));
  if (track) addTrackToPlaylist(track.id);
}

// ---- library actions ----------------------------------------------------------------------

function favorite(id, button) {
  fetch('/api/tracks/' + id + '/favorite', { method: 'POST' })
    .then(() => { button.classList.toggle('on'); }, () => {});
}

function createPlaylist(form) {
  fetch('/api/playlists', { method: 'POST', body: new FormData(form) })
    .then(async (res) => {
      if (res.ok) {
        navigateWithoutStopping('/?view=playlists', false);
      } else {
        alert(await res.text());
      }
    })
    .catch(() => {});
}

async function addTrackToPlaylist(trackId) {
  try {
    const res = await fetch('/api/playlists');
    const lists = await res.json();
    if (!Array.isArray(lists)) return;
    if (lists.length === 0) {
      alert('Bitte zuerst unter Playlisten eine Playlist erstellen.');
      return;
    }
    const lines = lists.map((p, i) => (i + 1) + '. ' + p.Name);
    const answer = prompt('Playlist auswählen:\n' + lines.join('\n'));
    if (answer === null) return;
    const text = answer.trim();
    if (!/^[0-9]+$/.test(text)) return;
    const n = Number(text);
    if (n < 1 || n > lists.length) return;
    const chosen = lists[n - 1];
    const added = await fetch('/api/playlists/' + chosen.ID + '/tracks', {
      method: 'POST',
      body: new URLSearchParams({ track_id: String(trackId) }),
    });
    if (added.ok) {
      alert('Zur Playlist „' + chosen.Name + '“ hinzugefügt.');
    } else {
      alert(await added.text());
    }
  } catch (e) {
    // Network failures end the action quietly.
  }
}

function removeFromPlaylist(playlistId, trackId) {
  fetch('/api/playlists/' + playlistId + '/tracks/' + trackId, { method: 'DELETE' })
    .then(() => {
      navigateWithoutStopping(window.location.pathname + window.location.search, false);
    }, () => {});
}

function deletePlaylist(playlistId) {
  if (!confirm('Playlist wirklich löschen?')) return;
  fetch('/api/playlists/' + playlistId, { method: 'DELETE' })
    .then(() => { navigateWithoutStopping('/?view=playlists', false); }, () => {});
}

// ---- set-up -------------------------------------------------------------------------------

(function setup() {
  if (typeof setupSettingsPage === 'function') setupSettingsPage();
  setupTrackProgress();
  setupChapterProgress();
  if (typeof setupMetadataPanel === 'function') setupMetadataPanel();
  hydrateDynamicPage();
  if (audio) {
    audio.addEventListener('play', savePlayerState);
    audio.addEventListener('pause', savePlayerState);
    audio.addEventListener('timeupdate', savePlayerState);
    window.addEventListener('pagehide', () => {
      lastPlayerSave = 0;
      savePlayerState();
    });
    restorePlayerState();
  }
  setupTransport();
  document.addEventListener('click', onAddButtonClick);
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('submit', onDocumentSubmit);
  window.addEventListener('popstate', onHistoryMove);
})();

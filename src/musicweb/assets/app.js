// quaverdeck page script: the player with its queues and saved state, the in-page navigation
// that keeps the music playing, and the small library actions (favourites, playlists).
//
// The markup calls play, playAll, playChapter, favorite, removeFromPlaylist and deletePlaylist
// by name, so they are plain global functions. Optional page parts bring their own script, loaded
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
// the buttons the first time it is needed: a page of the whole library carries tens of
// thousands of records, and parsing them all at every load would delay the page for a list
// that is often never used.
let musicQueue = [];
let musicQueueButtons = null;
const playerStateKey = 'quaverDeckPlayerState';
let lastPlayerSave = 0;

// The player owns what plays next, whatever view is on the page: playingQueue is the chapter
// list of the playing book (audiobookIndex points into it), trackQueue the tracks of the view
// a track was started from, with the started one's index. Its items are the play buttons
// themselves (kept after the view is swapped out, read only when needed) or, after a full
// load, the records of the saved state.
let playingQueue = [];
let trackQueue = { items: [], index: -1 };

// Report intervals in milliseconds; a test may set QD_REPORT_MS before the script runs.
const reportMS = Object.assign({ track: 15000, chapter: 10000 }, window.QD_REPORT_MS || {});
// Whether the audio position is that of the playing item: false from the start of an item
// until its resume position has been applied, so that nothing reports the 0 of a file still
// loading over a stored position.
let positionKnown = false;
// The positions this page last reported or stored, by item, newer than the records rendered
// into the page.
const knownPositions = new Map();
const continueKey = 'quaverDeckContinue';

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

// coverURL names a cover with a version taken from its file path, so that a cover replaced
// under a new file (an applied MusicBrainz result) is fetched anew instead of taken from the
// browser's cache.
function coverURL(base, path) {
  let h = 0;
  for (let i = 0; i < path.length; i++) h = (h * 31 + path.charCodeAt(i)) | 0;
  return base + '?v=' + (h >>> 0).toString(36);
}

// ---- German messages ----------------------------------------------------------------------

// The interface answers errors with short English texts that scripts may rely on; the page
// shows the user German ones instead.
const germanErrors = {
  'playlist name is required': 'Bitte einen Namen für die Playlist eingeben',
  'playlist name is too long': 'Der Name ist zu lang: höchstens 200 Zeichen.',
  'playlist not found': 'Diese Playlist gibt es nicht mehr.',
  'track not in playlist': 'Der Titel ist nicht mehr in der Playlist.',
  'invalid playlist': 'Diese Playlist gibt es nicht.',
  'invalid track': 'Dieser Titel ist ungültig.',
  'invalid JSON': 'Die Anfrage war ungültig.',
  'invalid position': 'Die Position ist ungültig und wurde nicht gespeichert.',
  'album title is required': 'Bitte einen Albumtitel angeben.',
  'invalid MusicBrainz result': 'Das MusicBrainz-Ergebnis ist unvollständig.',
  'cross-origin request refused': 'Die Anfrage wurde abgelehnt.',
  '404 page not found': 'Nicht gefunden.',
  'automatic installation is currently only available on Windows':
    'Die automatische Installation gibt es nur unter Windows. Unter Linux bitte mit der ' +
    'Paketverwaltung installieren: sudo apt install ffmpeg',
};

// germanError turns an error reply (status and text) into a message for the user. A 502 is an
// outbound failure (the library text goes to the log, not to the page).
function germanError(status, text) {
  const t = String(text || '').trim();
  if (germanErrors[t]) return germanErrors[t];
  if (/[äöüß]|läuft/i.test(t)) return t; // already German
  if (/FOREIGN KEY/i.test(t)) return 'Die Playlist oder der Titel existiert nicht mehr.';
  if (status === 502) return 'MusicBrainz ist nicht erreichbar';
  if (status === 404) return germanErrors['404 page not found'];
  if (status === 0) return 'Der Server ist nicht erreichbar.';
  return 'Die Aktion ist fehlgeschlagen (Fehler ' + status + ').';
}

async function replyError(res) {
  let text = '';
  try {
    text = await res.text();
  } catch (e) {
    text = '';
  }
  return germanError(res.status, text);
}

// showNotice shows a short German message above the player bar for a few seconds.
let noticeTimer = 0;
function showNotice(text) {
  let box = document.getElementById('player-notice');
  if (!box) {
    box = document.createElement('div');
    box.id = 'player-notice';
    box.setAttribute('role', 'status');
    document.body.appendChild(box);
  }
  box.textContent = text;
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { box.hidden = true; }, 8000);
}

// ---- progress reports ---------------------------------------------------------------------

function trackProgressURL(track) {
  return '/api/tracks/' + track.id + '/progress';
}

function chapterProgressURL(chapter) {
  return '/api/audiobook-chapters/' + chapter.id + '/progress';
}

// putJSON sends body as JSON with PUT; keepalive lets the request outlive the page (pagehide).
function putJSON(url, body, keepalive) {
  return fetch(url, {
    method: 'PUT',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
    keepalive: !!keepalive,
  });
}

// sendProgress reports a position.
function sendProgress(url, position, completed, keepalive) {
  if (typeof position !== 'number' || !Number.isFinite(position) || position < 0) return;
  putJSON(url, { position: position, completed: completed }, keepalive).then((res) => {
    if (res.status === 404) {
      showNotice(url.includes('/audiobook-chapters/')
        ? 'Dieses Kapitel gibt es nicht mehr; die Position wurde nicht gespeichert. Bitte die Seite neu laden.'
        : 'Diesen Titel gibt es nicht mehr; die Position wurde nicht gespeichert. Bitte die Seite neu laden.');
    } else if (!res.ok && res.status !== 0) {
      res.text().then((t) => showNotice(germanError(res.status, t)), () => {});
    }
  }, () => {});
}

// reportPosition stores where the playing item stands now, unless it has ended (its end
// reports completion) or its position is not yet its own.
function reportPosition(keepalive) {
  if (!audio || !positionKnown || audio.ended) return;
  const position = playerTime();
  if (audioChapter) {
    knownPositions.set('c' + audioChapter.id, position);
    sendProgress(chapterProgressURL(audioChapter), position, false, keepalive);
  } else if (current) {
    sendProgress(trackProgressURL(current), position, false, keepalive);
  }
}

function isPlaying() {
  return !!audio && !audio.paused && !audio.ended;
}

function setupProgress() {
  if (!audio) return;
  // The timers report only while something plays: nothing while paused or after the end.
  setInterval(() => {
    if (current && isPlaying() && positionKnown) {
      sendProgress(trackProgressURL(current), playerTime(), false);
    }
  }, reportMS.track);
  setInterval(() => {
    if (audioChapter && isPlaying() && positionKnown) {
      knownPositions.set('c' + audioChapter.id, playerTime());
      sendProgress(chapterProgressURL(audioChapter), playerTime(), false);
    }
  }, reportMS.chapter);
  // Pausing and seeking store the position at once (a drag of the seek bar once, at its end).
  audio.addEventListener('pause', () => reportPosition(false));
  let seekTimer = 0;
  audio.addEventListener('seeked', () => {
    clearTimeout(seekTimer);
    seekTimer = setTimeout(() => reportPosition(false), 300);
  });
  audio.addEventListener('ended', onEnded);
  window.addEventListener('pagehide', () => reportPosition(true));
  // Phones often put a page away without a pagehide: store the position when it is hidden.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') reportPosition(true);
  });
}

function onEnded() {
  if (audioChapter) {
    const chapter = audioChapter;
    knownPositions.set('c' + chapter.id, 0);
    sendProgress(chapterProgressURL(chapter), 0, true);
    positionKnown = false;
    if (sleepAtEnd) return stopSleep();
    if (audiobookIndex + 1 < playingQueue.length) playChapterOf(playingQueue, audiobookIndex + 1);
    return;
  }
  if (current) {
    sendProgress(trackProgressURL(current), 0, true);
    positionKnown = false;
    if (sleepAtEnd) return stopSleep();
    if (continueEnabled()) stepTrack(1);
  }
}

// ---- playing ------------------------------------------------------------------------------

// leaveCurrent stores the position of whatever plays before another item starts.
function leaveCurrent() {
  if (current || audioChapter) reportPosition(false);
  positionKnown = false;
}

function showTrack(track) {
  leaveCurrent();
  current = track;
  audioChapter = null;
  audio.src = '/stream/' + track.id;
  nowTitle.textContent = track.Title;
  nowArtist.textContent = track.Artist + ' · ' + track.Album;
  setArt(track.Cover ? coverURL('/cover/' + track.id, track.Cover) : '');
  itemStarted();
  audio.addEventListener('loadedmetadata', () => {
    if (current === track) positionKnown = true;
  }, { once: true });
  startPlayback();
  markPlaying();
}

// trackAt returns the record of the queue's item i (a play button or a record), or null.
function trackAt(i) {
  const item = trackQueue.items[i];
  if (!item) return null;
  if (item instanceof Element) return parseRecord(item.getAttribute('data-track'));
  return typeof item === 'object' ? item : null;
}

function setTrackQueue(items, index) {
  trackQueue = { items: items, index: index };
  savedQueue = null;
}

// stepTrack plays the track delta places from the playing one in the player's queue, skipping
// items that cannot be read. Returns whether one started.
function stepTrack(delta) {
  if (!current) return false;
  let i = trackQueue.index;
  const here = trackAt(i);
  if (!here || here.id !== current.id) {
    // The playing track is not the queue's (a state restored without one): the view's list.
    const queue = currentMusicQueue();
    const at = queue.findIndex((t) => t.id === current.id);
    if (at < 0) return false;
    setTrackQueue(queue, at);
    i = at;
  }
  for (let j = i + delta; j >= 0 && j < trackQueue.items.length; j += delta) {
    const next = trackAt(j);
    if (next) {
      trackQueue.index = j;
      savedQueue = null;
      showTrack(next);
      return true;
    }
  }
  return false;
}

function play(button) {
  const track = parseRecord(button && button.getAttribute('data-track'));
  if (!track) return;
  // The queue is the view the track was started from, as it is now.
  const buttons = Array.from(document.querySelectorAll('main [data-track]'));
  const index = buttons.indexOf(button);
  if (index >= 0) setTrackQueue(buttons, index);
  else setTrackQueue([track], 0);
  showTrack(track);
}

// playAll starts the first track of the view ("Alle abspielen" of albums and playlists).
function playAll() {
  const first = document.querySelector('main [data-track]');
  if (first) play(first);
}

function showChapter(chapter, index, queueLength) {
  audio.src = '/audiobook-stream/' + chapter.id;
  nowTitle.textContent = chapter.Title;
  nowArtist.textContent = chapter.BookTitle + ' · Kapitel ' + (index + 1) + ' von ' + queueLength;
}

// playChapterOf starts chapter index of a book's chapter list, which becomes the player's.
function playChapterOf(queue, index) {
  if (!audio || index < 0 || index >= queue.length) return;
  const chapter = queue[index];
  leaveCurrent();
  audiobookIndex = index;
  audioChapter = chapter;
  playingQueue = queue;
  current = null;
  setArt('');
  showChapter(chapter, index, queue.length);
  itemStarted();
  audio.addEventListener('loadedmetadata', () => {
    // Another chapter or track may have been started before this one's metadata arrived.
    if (audioChapter !== chapter) return;
    const key = 'c' + chapter.id;
    const position = knownPositions.has(key) ? knownPositions.get(key) : chapter.PlaybackPosition;
    if (position > 0 && position < itemDuration() - 5) seekTo(position);
    positionKnown = true;
    startPlayback();
  }, { once: true });
  markPlaying();
}

function startAudiobookChapter(index) {
  playChapterOf(audiobookQueue, index);
}

function playChapter(button) {
  const chapter = parseRecord(button && button.getAttribute('data-chapter'));
  if (!chapter) return;
  startAudiobookChapter(audiobookQueue.findIndex((c) => c.id === chapter.id));
}

function nextItem() {
  if (stepMark(1)) return;
  if (audioChapter) {
    if (audiobookIndex + 1 < playingQueue.length) playChapterOf(playingQueue, audiobookIndex + 1);
    return;
  }
  stepTrack(1);
}

function previousItem() {
  if (stepMark(-1)) return;
  if (playerTime() > 5) {
    seekTo(0);
    return;
  }
  if (audioChapter) {
    if (audiobookIndex - 1 >= 0) playChapterOf(playingQueue, audiobookIndex - 1);
    return;
  }
  stepTrack(-1);
}

function continueEnabled() {
  const box = document.getElementById('player-continue');
  return box ? box.checked : true;
}

// markPlaying highlights the row of the playing track or chapter in the view on the page.
function markPlaying() {
  for (const el of document.querySelectorAll('main .playing')) el.classList.remove('playing');
  let selector = '';
  if (current && Number.isInteger(current.id)) {
    selector = '[data-track^=\'{"id":' + current.id + ',\']';
  } else if (audioChapter && Number.isInteger(audioChapter.id)) {
    selector = '[data-chapter^=\'{"id":' + audioChapter.id + ',\']';
  }
  if (!selector) return;
  for (const button of document.querySelectorAll('main ' + selector)) {
    if (button.parentElement) button.parentElement.classList.add('playing');
  }
}

// ---- saved player state -------------------------------------------------------------------

// The part of the music queue kept in the saved state: a window around the playing track,
// made once per queue change rather than at every save.
let savedQueue = null;
function savedTrackQueue() {
  if (savedQueue) return savedQueue;
  const from = Math.max(0, trackQueue.index - 20);
  const to = Math.min(trackQueue.items.length, trackQueue.index + 100);
  const tracks = [];
  let index = -1;
  for (let i = from; i < to; i++) {
    const t = trackAt(i);
    if (!t) continue;
    if (i === trackQueue.index) index = tracks.length;
    tracks.push(t);
  }
  savedQueue = { tracks: tracks, index: index };
  return savedQueue;
}

function savePlayerState() {
  if (!audio || !audio.getAttribute('src')) return;
  const now = Date.now();
  if (now - lastPlayerSave < 500) return;
  lastPlayerSave = now;
  const music = current ? savedTrackQueue() : { tracks: [], index: -1 };
  const state = {
    src: audio.getAttribute('src'),
    position: playerTime(),
    playing: !audio.paused,
    title: nowTitle.textContent,
    subtitle: nowArtist.textContent,
    current: current,
    chapter: audioChapter,
    queue: audioChapter ? playingQueue : [],
    index: audiobookIndex,
    tracks: music.tracks,
    trackIndex: music.index,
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
  if (audioChapter && Array.isArray(state.queue)) playingQueue = state.queue;
  if (current && Array.isArray(state.tracks) && Number.isInteger(state.trackIndex)) {
    setTrackQueue(state.tracks, state.trackIndex);
  }
  audio.src = String(state.src).replace(/&t=\d+/, '');
  nowTitle.textContent = state.title || 'Nichts läuft';
  nowArtist.textContent = state.subtitle || '';
  setArt(current && current.Cover ? coverURL('/cover/' + current.id, current.Cover) : '');
  itemStarted();
  const restored = current || audioChapter;
  audio.addEventListener('loadedmetadata', () => {
    if ((current || audioChapter) !== restored) return;
    const position = Number(state.position);
    if (position > 0 && position < itemDuration()) seekTo(position);
    positionKnown = true;
    if (state.playing) startPlayback();
  }, { once: true });
  markPlaying();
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
    const d = itemDuration();
    seek.max = d;
    total.textContent = clock(d);
  });
  audio.addEventListener('timeupdate', () => {
    if (!dragging) seek.value = playerTime();
    elapsed.textContent = clock(playerTime());
  });
  seek.addEventListener('pointerdown', () => { dragging = true; });
  const endDrag = () => { dragging = false; };
  seek.addEventListener('pointerup', endDrag);
  seek.addEventListener('pointercancel', endDrag);
  // A converted stream reloads once, where the drag ends.
  seek.addEventListener('change', () => {
    endDrag();
    if (converted()) seekTo(Number(seek.value));
  });
  seek.addEventListener('input', () => {
    if (itemDuration() && !converted()) seekTo(Number(seek.value));
  });

  audio.volume = Number(volume.value);
  volume.addEventListener('input', () => { audio.volume = Number(volume.value); });

  // "Weiterspielen": on unless switched off in this browser.
  const keepOn = document.getElementById('player-continue');
  if (keepOn) {
    try {
      keepOn.checked = localStorage.getItem(continueKey) !== '0';
    } catch (e) {
      keepOn.checked = true;
    }
    keepOn.addEventListener('change', () => {
      try {
        localStorage.setItem(continueKey, keepOn.checked ? '1' : '0');
      } catch (e) {
        // Not remembered; the switch still works on this page.
      }
    });
  }
}

// ---- player controls: speed, sleep timer, skips, chapter marks, media keys ----------------
// They work on the playing item through playerTime and seekTo, which also serve a stream the
// server converts: that one cannot seek, so a jump reloads it from the second asked, and
// streamOffset says where its 0 lies.

let streamOffset = 0;
let speed = 1;
const $ = (id) => document.getElementById(id);
// store reads a setting of this browser (value undefined) or writes one; without storage the
// controls still work, unremembered.
function store(key, value) {
  try {
    return value === undefined ? localStorage.getItem(key) : localStorage.setItem(key, value);
  } catch (e) {
    return null;
  }
}
// Milliseconds in a minute of the sleep timer: a test may set QD_MINUTE_MS in a script of its
// own before this one runs; nothing a server or a link sends can.
const minuteMS = window.QD_MINUTE_MS > 0 ? window.QD_MINUTE_MS : 60000;
const playing = () => audioChapter || current;
const converted = () => /[?&]format=opus/.test(audio.getAttribute('src') || '');
const playerTime = () => streamOffset + (audio.currentTime || 0);

function itemDuration() {
  const d = audio.duration;
  if (Number.isFinite(d) && !converted()) return d;
  return (playing() && playing().Duration) || 0;
}

// loadConverted points the audio at the converted stream of the playing item from second t.
function loadConverted(t, play) {
  streamOffset = t > 0 ? Math.floor(t) : 0;
  audio.src = audio.getAttribute('src').replace(/\?.*$/, '') + '?format=opus' +
    (streamOffset ? '&t=' + streamOffset : '');
  if (play) startPlayback();
}

function seekTo(t) {
  const d = itemDuration();
  t = Math.max(0, d ? Math.min(t, d) : t);
  if (converted()) loadConverted(t, !audio.paused);
  else audio.currentTime = t;
}

function skip(seconds) {
  if (!audio.getAttribute('src')) return;
  seekTo(playerTime() + seconds);
  if (audioChapter && positionKnown) reportPosition(false);
  updatePositionState();
}

// ---- speed: a book's is kept on the server, the music's in the browser

const bookSpeeds = new Map();

function applySpeed(s) {
  speed = Math.min(3, Math.max(0.5, Math.round(Number(s) * 20) / 20 || 1));
  audio.defaultPlaybackRate = audio.playbackRate = speed;
  audio.preservesPitch = true;
  $('player-speed').value = speed;
  $('player-speed-label').textContent = speed.toFixed(2).replace(/0$/, '').replace('.', ',') + '×';
  updatePositionState();
}

function chooseSpeed(s) {
  applySpeed(s);
  if (!audioChapter) return store('quaverDeckSpeed', speed);
  bookSpeeds.set(audioChapter.BookPath, speed);
  putJSON('/api/audiobooks/speed', { book: audioChapter.BookPath, speed: speed }).catch(() => {});
}

function speedForItem() {
  if (!audioChapter) return applySpeed(store('quaverDeckSpeed') || 1);
  const book = audioChapter.BookPath;
  if (bookSpeeds.has(book)) return applySpeed(bookSpeeds.get(book));
  fetch('/api/audiobooks/speed?book=' + encodeURIComponent(book))
    .then((r) => (r.ok ? r.json() : { speed: 1 }))
    .then((v) => {
      bookSpeeds.set(book, v.speed);
      if (audioChapter && audioChapter.BookPath === book) applySpeed(v.speed);
    }, () => {});
}

// ---- sleep timer: counts playing time; the last 10 s fade out, then it pauses

let sleepLeft = 0; // milliseconds; 0 when off
let sleepAtEnd = false; // "Ende des Kapitels/Titels"
let sleepTick = 0;

function stopSleep() {
  clearInterval(sleepTick);
  sleepLeft = sleepTick = 0;
  sleepAtEnd = false;
  audio.volume = Number($('player-volume').value);
  $('player-sleep').value = '0';
  $('player-sleep-left').textContent = '';
}

function setSleep(value) {
  stopSleep();
  sleepAtEnd = value === 'end';
  sleepLeft = Number(value) * minuteMS || 0;
  if (!sleepAtEnd && !sleepLeft) return;
  $('player-sleep').value = value;
  let last = Date.now();
  sleepTick = setInterval(() => {
    const now = Date.now();
    if (sleepAtEnd) sleepLeft = ((markEnd() - playerTime()) * 1000) / speed;
    else if (isPlaying()) sleepLeft -= now - last;
    last = now;
    // At the end of a chapter mark the timer pauses; at the end of an item onEnded stops.
    if (sleepAtEnd ? sleepLeft < 300 && marks().length : sleepLeft <= 0) {
      audio.pause();
      return stopSleep();
    }
    $('player-sleep-left').textContent = clock(sleepLeft / 1000);
    audio.volume = Number($('player-volume').value) * Math.max(0, Math.min(1, sleepLeft / 10000));
  }, 250);
}

// ---- chapter marks of a single-file book

const marks = () => (audioChapter && audioChapter.Marks) || [];

function markIndex(t) {
  let i = -1;
  while (i + 1 < marks().length && marks()[i + 1].Start <= t + 0.01) i++;
  return i;
}

// markEnd: where the playing mark, or the item, ends.
function markEnd() {
  const next = marks()[markIndex(playerTime()) + 1];
  return next && markIndex(playerTime()) >= 0 ? next.Start : itemDuration();
}

function showMark() {
  const box = $('nowMark');
  const mark = marks()[markIndex(playerTime())];
  box.hidden = !mark;
  if (mark && box.textContent !== mark.Title) box.textContent = mark.Title;
}

// stepMark jumps to the next or previous mark (back to the start of this one when more than
// 5 s of it have played); false when there is none that way.
function stepMark(delta) {
  const m = marks();
  const t = playerTime();
  let i = markIndex(t);
  if (!m.length) return false;
  if (delta < 0 && i >= 0 && t - m[i].Start > 5) i++;
  i += delta;
  if (i < 0 || i >= m.length) return false;
  seekTo(m[i].Start);
  if (positionKnown) reportPosition(false);
  return true;
}

// ---- what plays: cover, tab title, lock screen

let pageTitle = document.title;

function nowPlaying() {
  const item = playing();
  if (!item) return null;
  const c = !!audioChapter;
  return {
    title: item.Title,
    artist: c ? item.BookTitle : item.Artist,
    album: c ? item.BookTitle : item.Album,
    art: item.Cover ? coverURL((c ? '/audiobook-cover/' : '/cover/') + item.id, item.Cover) : '',
  };
}

function showTabTitle() {
  const n = nowPlaying();
  document.title = n && isPlaying() ? n.title + ' – ' + n.artist : pageTitle;
}

function updatePositionState() {
  const d = itemDuration();
  try {
    navigator.mediaSession.setPositionState({ duration: d, playbackRate: speed, position: Math.min(playerTime(), d) });
  } catch (e) {
    // No Media Session, or no length known yet.
  }
}

// itemStarted runs whenever a track or chapter is put in the player. Files that no browser
// plays go converted at once; others that this one refuses (AIFF) are caught by the error
// listener of setupControls.
function itemStarted() {
  streamOffset = 0;
  if (!playing()) return;
  if (/\.(wma|ape|wv)$/i.test(playing().Path || '')) loadConverted(0, false);
  const n = nowPlaying();
  if (audioChapter) setArt(n.art);
  speedForItem();
  showMark();
  if (window.MediaMetadata && navigator.mediaSession) {
    navigator.mediaSession.metadata = new MediaMetadata({
      title: n.title,
      artist: n.artist,
      album: n.album,
      artwork: n.art ? [{ src: n.art, sizes: '256x256' }, { src: n.art, sizes: '512x512' }] : [],
    });
  }
}

function setupMediaSession() {
  const ms = navigator.mediaSession;
  if (!ms) return;
  const actions = {
    play: startPlayback,
    pause: () => audio.pause(),
    stop: () => { audio.pause(); seekTo(0); },
    previoustrack: previousItem,
    nexttrack: nextItem,
    seekbackward: (d) => skip(-(d.seekOffset || 15)),
    seekforward: (d) => skip(d.seekOffset || 30),
    seekto: (d) => { seekTo(d.seekTime); updatePositionState(); },
  };
  for (const name in actions) {
    try {
      ms.setActionHandler(name, actions[name]);
    } catch (e) {
      // An action this browser does not know.
    }
  }
  for (const e of ['play', 'pause', 'seeked', 'ratechange', 'loadedmetadata']) audio.addEventListener(e, updatePositionState);
}

// ---- keyboard; nothing fires while the focus is in a text field

function onKey(e) {
  const t = e.target;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const actions = {
    ' ': () => $('player-toggle').click(),
    ArrowLeft: () => skip(e.shiftKey ? -30 : -5),
    ArrowRight: () => skip(e.shiftKey ? 30 : 5),
    n: nextItem,
    p: previousItem,
    m: () => { audio.muted = !audio.muted; },
    '/': () => { const q = document.querySelector('main .search [name=q]'); if (q) q.focus(); },
    '?': () => { $('key-help').hidden = !$('key-help').hidden; },
    Escape: () => { $('key-help').hidden = true; },
  };
  if (!actions[k] || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
  // Fields keep their keys (sliders their arrows), and Space presses a focused button.
  if (t instanceof Element && (t.isContentEditable || t.matches('textarea, select, input:not([type=checkbox])'))) return;
  if (k === ' ' && t instanceof HTMLButtonElement) return;
  e.preventDefault();
  actions[k]();
}

function setupControls() {
  if (!audio) return;
  audio.addEventListener('error', () => {
    // A file the browser cannot decode plays converted, from where it stood.
    if (!audio.getAttribute('src')) return;
    if (!converted()) loadConverted(playerTime(), true);
    else showNotice('Diese Datei lässt sich nicht abspielen.');
  });
  $('player-back').onclick = () => skip(-15);
  $('player-forward').onclick = () => skip(30);
  $('player-speed').oninput = (e) => chooseSpeed(e.target.value);
  for (const b of document.querySelectorAll('[data-speed]')) b.onclick = () => chooseSpeed(b.dataset.speed);
  $('player-sleep').onchange = (e) => setSleep(e.target.value);
  const volume = $('player-volume');
  const saved = store('quaverDeckVolume');
  if (saved && Number(saved) >= 0 && Number(saved) <= 1) audio.volume = volume.value = saved;
  volume.addEventListener('input', () => store('quaverDeckVolume', volume.value));
  audio.addEventListener('timeupdate', showMark);
  for (const e of ['play', 'pause', 'ended']) audio.addEventListener(e, showTabTitle);
  setupMediaSession();
  document.addEventListener('keydown', onKey);
  $('key-help').onclick = () => { $('key-help').hidden = true; };
  document.addEventListener('click', onBookClick);
  applySpeed(store('quaverDeckSpeed') || 1);
}

// ---- audiobook view: resume, chapter marks, heard marks ---------------------------------

function onBookClick(e) {
  const b = e.target instanceof Element ? e.target.closest('button') : null;
  if (!b || !b.closest('main')) return;
  const d = b.dataset;
  if (d.resumeChapter) resumeBook(d.resumeBook, Number(d.resumeChapter));
  else if (d.markChapter) jumpToMark(Number(d.markChapter), Number(d.markStart));
  else if (d.heard) markHeard(d, d.heard === '1');
}

// resumeBook opens the book in-page and plays the chapter from its stored second.
async function resumeBook(book, id) {
  await navigateWithoutStopping('/?' + new URLSearchParams({ view: 'audiobooks', book: book }));
  startAudiobookChapter(audiobookQueue.findIndex((c) => c.id === id));
}

function jumpToMark(id, start) {
  if (audioChapter && audioChapter.id === id) {
    seekTo(start);
    startPlayback();
    if (positionKnown) reportPosition(false);
    return;
  }
  knownPositions.set('c' + id, start);
  startAudiobookChapter(audiobookQueue.findIndex((c) => c.id === id));
}

function markHeard(d, heard) {
  const chapter = d.heardChapter;
  for (const c of audiobookQueue) if (!chapter || c.id === Number(chapter)) knownPositions.delete('c' + c.id);
  const done = chapter
    ? putJSON(chapterProgressURL({ id: chapter }), { position: 0, completed: heard, reset: !heard })
    : putJSON('/api/audiobooks/heard', { book: d.heardBook, heard: heard });
  done.then(async (r) => {
    if (!r.ok) return showNotice(await replyError(r));
    navigateWithoutStopping(location.pathname + location.search, false);
  }, () => {});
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
  pageTitle = doc.title;
  showTabTitle();
  if (addHistory) history.pushState(null, '', url);
  hydrateDynamicPage();
  window.scrollTo({ top: 0, left: 0, behavior: 'instant' });
}

const artistNames = '.track small, [draggable] > div > small, a.card[href^="/?view=tracks"] small';

function onDocumentClick(event) {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  // The artists' names in track rows, playlist rows and on album cards lead to the artist's
  // page, by this one handler: no markup in each of the library's rows.
  const name = event.target instanceof Element && event.target.closest(artistNames);
  const card = name && name.closest('a');
  const artist = card ? new URL(card.href).searchParams.get('artist') : name && name.textContent;
  if (artist && typeof setupLibrary === 'function') {
    event.preventDefault();
    return navigateWithoutStopping('/?view=artists&artist=' + encodeURIComponent(artist));
  }
  const link = event.target instanceof Element ? event.target.closest('a') : null;
  if (!link || !link.hasAttribute('href')) return;
  const url = new URL(link.getAttribute('href'), window.location.href);
  if (url.origin !== window.location.origin || url.pathname === '/settings') return;
  // The settings page lacks the library views' script: from there they are loaded in full.
  if (url.pathname !== '/' || typeof setupLibrary !== 'function') return;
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
  template.setAttribute('aria-label', template.title);
  // The play button is a direct child of its row, and the add button is appended last; going
  // by the buttons avoids a search inside each of tens of thousands of rows.
  // The rows' play and star buttons get their names here, not in each of the page's rows.
  for (const button of document.querySelectorAll('.track > [data-track]')) {
    const row = button.parentElement;
    if (row.lastElementChild.classList.contains('playlist-add')) continue;
    button.setAttribute('aria-label', 'Abspielen');
    row.lastElementChild.setAttribute('aria-label', 'Favorit');
    row.appendChild(template.cloneNode(true));
  }
  markPlaying();
  markNavigation();
  if (typeof hydrateViews === 'function') hydrateViews();
}

// markNavigation marks the header link of the view on the page.
function markNavigation() {
  const here = new URL(window.location.href);
  const viewOf = (url) =>
    url.pathname === '/settings' ? 'settings' : url.searchParams.get('view') || 'albums';
  const view = viewOf(here);
  for (const link of document.querySelectorAll('header nav a')) {
    const on = viewOf(new URL(link.getAttribute('href'), here)) === view;
    link.classList.toggle('active', on);
    if (on) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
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
  if (track) addTrackToPlaylist(track.id, button);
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
        document.getElementById('create-playlist-error').textContent = await replyError(res);
      }
    })
    .catch(() => {});
}

function removeFromPlaylist(playlistId, trackId) {
  fetch('/api/playlists/' + playlistId + '/tracks/' + trackId, { method: 'DELETE' })
    .then(() => {
      navigateWithoutStopping(window.location.pathname + window.location.search, false);
    }, () => {});
}

// deletePlaylist first shows the page's own confirmation; its button deletes (confirmed). The
// list of playlists then takes the deleted one's place, under its own address.
function deletePlaylist(playlistId, confirmed) {
  const ask = document.querySelector('main .confirm');
  if (!confirmed && ask) {
    ask.hidden = false;
    ask.querySelector('button').focus();
    return;
  }
  fetch('/api/playlists/' + playlistId, { method: 'DELETE' })
    .then(async (res) => {
      if (!res.ok) return showNotice(await replyError(res));
      history.replaceState(null, '', '/?view=playlists');
      navigateWithoutStopping('/?view=playlists', false);
    }, () => {});
}

// ---- set-up -------------------------------------------------------------------------------

(function setup() {
  if (typeof setupSettingsPage === 'function') setupSettingsPage();
  if (typeof setupViews === 'function') setupViews();
  // Progress reports and the advance through a book's chapters serve every page, however it
  // was reached: a book opened by in-page navigation plays on like one loaded in full.
  setupProgress();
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
  setupControls();
  document.addEventListener('click', onAddButtonClick);
  document.addEventListener('click', onDocumentClick);
  document.addEventListener('submit', onDocumentSubmit);
  window.addEventListener('popstate', onHistoryMove);
})();

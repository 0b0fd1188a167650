// quaverdeck page script for the views: the phone's header menu, search button and full
// player, shuffled albums, the add-to-playlist menu, and renaming, reordering and deleting a
// playlist in the page. app.js calls setupViews at load and hydrateViews after every swap.
'use strict';

let plMenu = null;
let findNext = false;
let dragRow = null;

const qs = (sel, root) => (root || document).querySelector(sel);

function toggler(box, button, cls, names) {
  return (open) => {
    if (!button) return;
    box.classList.toggle(cls, open);
    button.setAttribute('aria-expanded', open);
    if (names) button.setAttribute('aria-label', names[+open]);
  };
}

function setupViews() {
  const header = qs('header.top');
  const menu = toggler(header, qs('.menu-toggle', header), 'open');
  const bar = qs('aside.player');
  const big = qs('.player-expand', bar);
  const fold = toggler(bar, big, 'expanded', ['Player öffnen', 'Player schließen']);
  const full = (open) => {
    fold(open);
    if (open) showQueue(qs('.player-queue', bar));
  };
  if (big) {
    big.onclick = () => full(!bar.classList.contains('expanded'));
    // A tap on the title opens the full player where it is folded away (on a phone).
    qs('.now', bar).onclick = () => big.offsetWidth && full(true);
  }
  qs('.menu-toggle', header).onclick = () => menu(!header.classList.contains('open'));
  qs('.search-link', header).onclick = (e) => {
    if (focusSearch()) e.preventDefault();
    else findNext = true;
  };
  document.addEventListener('click', (e) => {
    if (!header.contains(e.target) || e.target.closest('.menu a')) menu(false);
    if (plMenu && !plMenu.contains(e.target)) closePlaylistMenu();
  }, true);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    menu(false);
    full(false);
    closePlaylistMenu();
  });
  document.addEventListener('submit', (e) => {
    if (!e.target.matches('form.rename')) return;
    e.preventDefault();
    renamePlaylist(e.target);
  });
  setupDrag();
}

// showQueue lists what plays next (up to 20 items) in the full player.
function showQueue(list) {
  const next = [];
  for (let i = 1; next.length < 20; i++) {
    const item = audioChapter ? playingQueue[audiobookIndex + i] : current && trackAt(trackQueue.index + i);
    if (!item) break;
    next.push(item.Title + (item.Artist ? ' · ' + item.Artist : ''));
  }
  list.replaceChildren(...next.map((t) => Object.assign(document.createElement('li'), { textContent: t })));
}

function hydrateViews() {
  closePlaylistMenu();
  if (findNext) focusSearch();
  findNext = false;
}

function focusSearch() {
  const q = qs('main form.search input[name=q]');
  if (q) q.focus();
  return !!q;
}

function playShuffled() {
  const items = Array.from(document.querySelectorAll('main [data-track]'));
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  if (!items.length) return;
  setTrackQueue(items, 0);
  showTrack(trackAt(0));
}

// ---- add to a playlist --------------------------------------------------------------------

function closePlaylistMenu() {
  if (plMenu) plMenu.remove();
  plMenu = null;
}

// addTrackToPlaylist opens the menu of playlists below (or above) the add button; "Neue
// Playlist …" asks for a name in the menu and adds the track to the new playlist.
async function addTrackToPlaylist(trackId, anchor) {
  closePlaylistMenu();
  let lists;
  try {
    lists = await (await fetch('/api/playlists')).json();
  } catch (e) {
    return;
  }
  const box = document.createElement('div');
  box.className = 'pl-menu';
  box.setAttribute('role', 'group');
  box.setAttribute('aria-label', 'Zu Playlist hinzufügen');
  box.innerHTML = '<button type="button">Neue Playlist …</button><form hidden>' +
    '<input name="name" aria-label="Name der neuen Playlist" placeholder="Name der neuen ' +
    'Playlist"><button>Anlegen</button></form><p class="form-error" role="alert"></p>';
  const [more, form, error] = box.children;
  for (const list of lists) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = list.Name;
    b.onclick = () => addTo(list, trackId);
    box.insertBefore(b, more);
  }
  more.onclick = () => {
    more.hidden = true;
    form.hidden = false;
    form.name.focus();
  };
  form.onsubmit = async (e) => {
    e.preventDefault();
    try {
      const res = await fetch('/api/playlists', { method: 'POST', body: new FormData(form) });
      if (!res.ok) return error.textContent = await replyError(res);
      addTo({ ID: (await res.json()).id, Name: form.name.value.trim() }, trackId);
    } catch (err) {}
  };
  document.body.append(box);
  plMenu = box;
  const r = anchor.getBoundingClientRect();
  const h = box.offsetHeight;
  box.style.left = Math.max(8, Math.min(r.right, innerWidth - 8) - box.offsetWidth) + scrollX + 'px';
  box.style.top = (r.bottom + h + 100 < innerHeight ? r.bottom + 4 : Math.max(8, r.top - h - 4)) +
    scrollY + 'px';
  if (lists.length) box.firstChild.focus();
  else more.click();
}

async function addTo(list, trackId) {
  try {
    const res = await fetch('/api/playlists/' + list.ID + '/tracks', {
      method: 'POST',
      body: new URLSearchParams({ track_id: trackId }),
    });
    closePlaylistMenu();
    if (!res.ok) return showNotice(await replyError(res));
    const had = (await res.json()).added === false;
    showNotice((had ? 'Schon in der Playlist „' : 'Zur Playlist „') + list.Name +
      (had ? '“' : '“ hinzugefügt.'));
  } catch (e) {}
}

// ---- one playlist: rename, reorder, delete ------------------------------------------------

function showRename() {
  const form = qs('main form.rename');
  form.hidden = false;
  form.name.select();
}

// send puts JSON to the server and returns whether it was taken; a refusal is shown in error
// (an element) or as a notice.
async function send(url, body, error) {
  try {
    const res = await fetch(url, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (res.ok) return true;
    const text = await replyError(res);
    if (error) error.textContent = text;
    else showNotice(text);
  } catch (e) {}
  return false;
}

async function renamePlaylist(form) {
  const url = '/api/playlists/' + form.dataset.playlist;
  if (await send(url, { name: form.name.value }, qs('.form-error', form))) {
    navigateWithoutStopping(location.pathname + location.search, false);
  }
}

function moveTrack(button, delta) {
  const row = button.closest('.row');
  const to = rowsOf(row).indexOf(row) + delta;
  if (to >= 0 && to < rowsOf(row).length) sendMove(row, to, button);
}

const rowsOf = (row) => Array.from(row.parentElement.querySelectorAll('.row'));

// sendMove stores the row's track at place to and moves the row there once the server agrees.
async function sendMove(row, to, focus) {
  const track = parseRecord(qs('[data-track]', row).getAttribute('data-track'));
  const url = '/api/playlists/' + qs('main form.rename').dataset.playlist + '/tracks/' +
    track.id + '/position';
  if (!(await send(url, { position: to }))) return;
  const rest = rowsOf(row).filter((r) => r !== row);
  row.parentElement.insertBefore(row, rest[to] || rest[rest.length - 1].nextSibling);
  if (focus) focus.focus();
}

function setupDrag() {
  const rowOf = (e) => dragRow && e.target.closest && e.target.closest('main .row');
  const below = (row, e) => {
    const r = row.getBoundingClientRect();
    return e.clientY > r.top + r.height / 2;
  };
  const unmark = () => {
    for (const r of document.querySelectorAll('.drop-before,.drop-after')) {
      r.classList.remove('drop-before', 'drop-after');
    }
  };
  const on = (type, fn) => document.addEventListener(type, fn);
  on('dragstart', (e) => {
    dragRow = e.target.closest && e.target.closest('main .row[draggable]');
    if (!dragRow) return;
    dragRow.classList.add('dragging');
    e.dataTransfer.setData('text/plain', '');
  });
  on('dragover', (e) => {
    const row = rowOf(e);
    if (!row) return;
    e.preventDefault();
    unmark();
    if (row !== dragRow) row.classList.add(below(row, e) ? 'drop-after' : 'drop-before');
  });
  on('drop', (e) => {
    const row = rowOf(e);
    if (!row) return;
    e.preventDefault();
    const rows = rowsOf(row);
    const from = rows.indexOf(dragRow);
    let to = rows.indexOf(row) + below(row, e);
    if (to > from) to--;
    if (to !== from) sendMove(dragRow, to);
  });
  on('dragend', () => {
    if (dragRow) dragRow.classList.remove('dragging');
    dragRow = null;
    unmark();
  });
}

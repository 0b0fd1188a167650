// quaverdeck page script, the views' own behaviour: the header's menu and search button on a
// phone, playing an album shuffled, the add-to-playlist menu, and renaming, reordering and
// deleting a playlist in the page (no browser dialogs). app.js starts setupViews and calls
// hydrateViews after every swap of main; the player functions used here are app.js's.
'use strict';

let plMenu = null;
let searchWanted = false;
let dragRow = null;

function setupViews() {
  const header = document.querySelector('header.top');
  const toggle = header && header.querySelector('.menu-toggle');
  const setOpen = (open) => {
    if (!toggle) return;
    header.classList.toggle('open', open);
    toggle.setAttribute('aria-expanded', open);
  };
  if (toggle) toggle.addEventListener('click', () => setOpen(!header.classList.contains('open')));
  const find = header && header.querySelector('.search-link');
  // The search button finds the search box of the view on the page, or opens the track list.
  if (find) find.addEventListener('click', (e) => {
    if (focusSearch()) e.preventDefault();
    else searchWanted = true;
  });
  document.addEventListener('click', (e) => {
    if (header && !header.contains(e.target) || e.target.closest('.menu a')) setOpen(false);
    if (plMenu && !plMenu.contains(e.target) && !e.target.closest('.playlist-add')) closePlaylistMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    setOpen(false);
    closePlaylistMenu();
  });
  document.addEventListener('submit', (e) => {
    if (!e.target.matches('form.rename')) return;
    e.preventDefault();
    renamePlaylist(e.target);
  });
  setupDrag();
}

function hydrateViews() {
  closePlaylistMenu();
  if (searchWanted) focusSearch();
  searchWanted = false;
}

function focusSearch() {
  const q = document.querySelector('main form.search input[name=q]');
  if (!q) return false;
  q.focus();
  q.scrollIntoView({ block: 'center' });
  return true;
}

function playShuffled() {
  const items = Array.from(document.querySelectorAll('main [data-track]'));
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  const first = items.length ? parseRecord(items[0].getAttribute('data-track')) : null;
  if (!first) return;
  setTrackQueue(items, 0);
  showTrack(first);
}

// ---- add to a playlist --------------------------------------------------------------------

function closePlaylistMenu() {
  if (plMenu) plMenu.remove();
  plMenu = null;
}

function element(tag, text, className) {
  const el = document.createElement(tag);
  if (text) el.textContent = text;
  if (className) el.className = className;
  if (tag === 'button') el.type = 'button';
  return el;
}

// addTrackToPlaylist opens the menu of playlists beside the add button; choosing one adds the
// track, "Neue Playlist …" asks for a name in the menu and adds the track to the new list.
async function addTrackToPlaylist(trackId, anchor) {
  closePlaylistMenu();
  let lists;
  try {
    lists = await (await fetch('/api/playlists')).json();
  } catch (e) {
    return;
  }
  if (!Array.isArray(lists)) return;
  const box = element('div', '', 'pl-menu');
  box.setAttribute('role', 'group');
  box.setAttribute('aria-label', 'Zu Playlist hinzufügen');
  for (const list of lists) {
    const b = element('button', list.Name);
    b.onclick = () => addTo(list, trackId);
    box.append(b);
  }
  const more = element('button', 'Neue Playlist …');
  const form = element('form');
  form.innerHTML = '<input name="name" aria-label="Name der neuen Playlist" ' +
    'placeholder="Name der neuen Playlist"><button type="submit">Anlegen</button>';
  const error = element('p', '', 'form-error');
  error.setAttribute('role', 'alert');
  const showForm = () => {
    more.hidden = true;
    form.hidden = false;
    form.elements.name.focus();
  };
  more.onclick = showForm;
  form.hidden = true;
  form.onsubmit = async (e) => {
    e.preventDefault();
    try {
      const res = await fetch('/api/playlists', { method: 'POST', body: new FormData(form) });
      if (!res.ok) {
        error.textContent = await replyError(res);
        return;
      }
      addTo({ ID: (await res.json()).id, Name: form.elements.name.value.trim() }, trackId);
    } catch (err) {
      // The network is gone; the menu stays for another try.
    }
  };
  box.append(more, form, error);
  document.body.append(box);
  plMenu = box;
  // Below the button, or above it where the screen ends; never beyond either side.
  const r = anchor ? anchor.getBoundingClientRect() : { left: 8, right: 8, top: 8, bottom: 8 };
  const left = Math.max(8, Math.min(r.right - box.offsetWidth, innerWidth - box.offsetWidth - 8));
  const below = r.bottom + box.offsetHeight + 100 < innerHeight;
  box.style.left = left + scrollX + 'px';
  box.style.top = (below ? r.bottom + 4 : Math.max(8, r.top - box.offsetHeight - 4)) + scrollY + 'px';
  if (lists.length === 0) showForm();
  else box.querySelector('button').focus();
}

async function addTo(list, trackId) {
  try {
    const res = await fetch('/api/playlists/' + list.ID + '/tracks', {
      method: 'POST',
      body: new URLSearchParams({ track_id: String(trackId) }),
    });
    closePlaylistMenu();
    if (!res.ok) return showNotice(await replyError(res));
    const reply = await res.json();
    showNotice(reply.added === false ? 'Schon in der Playlist „' + list.Name + '“'
      : 'Zur Playlist „' + list.Name + '“ hinzugefügt.');
  } catch (e) {
    // Network failures end the action quietly.
  }
}

// ---- one playlist: rename, reorder, delete ------------------------------------------------

function showRename() {
  const form = document.querySelector('main form.rename');
  if (!form) return;
  form.hidden = false;
  form.elements.name.select();
}

async function renamePlaylist(form) {
  const error = form.querySelector('.form-error');
  try {
    const res = await fetch('/api/playlists/' + form.dataset.playlist, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: form.elements.name.value }),
    });
    if (!res.ok) {
      error.textContent = await replyError(res);
      return;
    }
    navigateWithoutStopping(location.pathname + location.search, false);
  } catch (e) {
    // Kept open for another try.
  }
}

function moveTrack(button, delta) {
  const row = button.closest('.row');
  const rows = Array.from(row.parentElement.querySelectorAll('.row'));
  const to = rows.indexOf(row) + delta;
  if (to >= 0 && to < rows.length) sendMove(row, to, button);
}

// sendMove stores the track of row at place to and moves the row there once the server agrees.
async function sendMove(row, to, focus) {
  const form = document.querySelector('main form.rename');
  const track = parseRecord(row.querySelector('[data-track]').getAttribute('data-track'));
  if (!form || !track) return;
  try {
    const res = await fetch('/api/playlists/' + form.dataset.playlist + '/tracks/' + track.id +
      '/position', {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ position: to }),
    });
    if (!res.ok) return showNotice(await replyError(res));
  } catch (e) {
    return;
  }
  const rows = Array.from(row.parentElement.querySelectorAll('.row')).filter((r) => r !== row);
  row.parentElement.insertBefore(row, rows[to] || rows[rows.length - 1].nextSibling);
  if (focus) focus.focus();
}

function setupDrag() {
  const rowOf = (e) => dragRow && e.target instanceof Element ? e.target.closest('main .row') : null;
  const unmark = () => {
    for (const r of document.querySelectorAll('.drop-before, .drop-after')) {
      r.classList.remove('drop-before', 'drop-after');
    }
  };
  const after = (row, e) => {
    const r = row.getBoundingClientRect();
    return e.clientY > r.top + r.height / 2;
  };
  document.addEventListener('dragstart', (e) => {
    const row = e.target instanceof Element ? e.target.closest('main .row[draggable]') : null;
    if (!row) return;
    dragRow = row;
    row.classList.add('dragging');
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', '');
  });
  document.addEventListener('dragover', (e) => {
    const row = rowOf(e);
    if (!row) return;
    e.preventDefault();
    unmark();
    if (row !== dragRow) row.classList.add(after(row, e) ? 'drop-after' : 'drop-before');
  });
  document.addEventListener('drop', (e) => {
    const row = rowOf(e);
    if (!row) return;
    e.preventDefault();
    const rows = Array.from(row.parentElement.querySelectorAll('.row'));
    const from = rows.indexOf(dragRow);
    let to = rows.indexOf(row) + (after(row, e) ? 1 : 0);
    if (to > from) to--;
    if (from >= 0 && to !== from) sendMove(dragRow, to);
  });
  document.addEventListener('dragend', () => {
    if (dragRow) dragRow.classList.remove('dragging');
    dragRow = null;
    unmark();
  });
}

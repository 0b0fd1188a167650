// quaverdeck page script of the library views (every page but the settings): shuffled albums,
// the add-to-playlist menu, and renaming, reordering and deleting a playlist without browser
// dialogs. views.js starts setupLibrary.
'use strict';

let plMenu = null;
let dragRow = null;

function setupLibrary() {
  on('submit', (e) => {
    if (!e.target.matches('form.rename')) return;
    e.preventDefault();
    renamePlaylist(e.target);
  });
  setupDrag();
}

function playShuffled() {
  const items = Array.from(document.querySelectorAll('main [data-track]'));
  for (let i = items.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [items[i], items[j]] = [items[j], items[i]];
  }
  setTrackQueue(items, 0);
  if (items.length) showTrack(trackAt(0));
}

function closePlaylistMenu() {
  if (plMenu) plMenu.remove();
  plMenu = null;
}

// addTrackToPlaylist opens the menu of playlists by the add button; "Neue Playlist …" asks for
// a name in the menu and adds the track to the new playlist.
async function addTrackToPlaylist(trackId, anchor) {
  closePlaylistMenu();
  let lists;
  try {
    lists = await (await fetch('/api/playlists')).json();
  } catch (e) {
    return;
  }
  const box = plMenu = document.createElement('div');
  box.className = 'pl-menu';
  box.innerHTML = '<button type="button">Neue Playlist …<\/button><form hidden><input name="name" ' +
    'aria-label="Name der neuen Playlist" placeholder="Name der neuen Playlist"><button>Anlegen' +
    '<\/button><\/form><p class="form-error" role="alert"><\/p>';
  const [more, form, error] = box.children;
  for (const list of lists) {
    const b = Object.assign(document.createElement('button'), { type: 'button', textContent: list.Name });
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
  // Below the button, or above it near the screen's end; never beyond its sides.
  const r = anchor.getBoundingClientRect();
  const h = box.offsetHeight;
  box.style.left = Math.max(8, Math.min(r.right, innerWidth - 8) - box.offsetWidth) + scrollX + 'px';
  box.style.top = scrollY + (r.bottom + h + 100 < innerHeight ? r.bottom + 4 : Math.max(8, r.top - h - 4)) + 'px';
  if (lists.length) box.firstChild.focus();
  else more.click();
}

async function addTo(list, trackId) {
  try {
    const res = await fetch('/api/playlists/' + list.ID + '/tracks', {
      method: 'POST', body: new URLSearchParams({ track_id: trackId }),
    });
    closePlaylistMenu();
    if (!res.ok) return showNotice(await replyError(res));
    const had = (await res.json()).added === false;
    showNotice((had ? 'Schon in der Playlist „' : 'Zur Playlist „') + list.Name + (had ? '“' : '“ hinzugefügt.'));
  } catch (e) {}
}

function showRename() {
  const form = qs('main form.rename');
  form.hidden = false;
  form.name.select();
}

// send puts JSON and tells whether it was taken; a refusal shows in error, or as a notice.
async function send(url, body, error) {
  try {
    const res = await putJSON(url, body);
    if (res.ok) return true;
    const text = await replyError(res);
    if (error) error.textContent = text;
    else showNotice(text);
  } catch (e) {}
  return false;
}

const playlistURL = () => '/api/playlists/' + qs('main form.rename').dataset.playlist;

async function renamePlaylist(form) {
  if (await send(playlistURL(), { name: form.name.value }, qs('.form-error', form))) {
    navigateWithoutStopping(location.pathname + location.search, false);
  }
}

const rowsOf = (row) => Array.from(row.parentElement.querySelectorAll('.row'));

function moveTrack(button, delta) {
  const row = button.closest('.row');
  const to = rowsOf(row).indexOf(row) + delta;
  if (to >= 0 && to < rowsOf(row).length) sendMove(row, to, button);
}

// sendMove stores the row's track at place to, then moves the row there.
async function sendMove(row, to, focus) {
  const track = parseRecord(qs('[data-track]', row).getAttribute('data-track'));
  if (!(await send(playlistURL() + '/tracks/' + track.id + '/position', { position: to }))) return;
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
    for (const r of document.querySelectorAll('.drop-before,.drop-after')) r.classList.remove('drop-before', 'drop-after');
  };
  on('dragstart', (e) => {
    dragRow = e.target.closest && e.target.closest('main .row[draggable]');
    if (!dragRow) return;
    dragRow.classList.add('dragging');
    e.dataTransfer.setData('text/plain', ''); // without data some browsers start no drag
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
    const to = rows.indexOf(row) + below(row, e);
    if (to !== from && to !== from + 1) sendMove(dragRow, to > from ? to - 1 : to);
  });
  on('dragend', () => {
    if (dragRow) dragRow.classList.remove('dragging');
    dragRow = null;
    unmark();
  });
}

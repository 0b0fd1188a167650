// quaverdeck page script of every page: the header's scan button, and on a phone its menu and
// search button and the full player. app.js calls setupViews at load and hydrateViews after
// each swap; library.js, where the page has it, adds the library views' actions.
'use strict';

let findNext = false;

const qs = (sel, root) => (root || document).querySelector(sel);
const on = (type, fn, capture) => document.addEventListener(type, fn, capture);

function toggler(box, button, cls, names) {
  return (open) => {
    box.classList.toggle(cls, open);
    button.setAttribute('aria-expanded', open);
    if (names) button.setAttribute('aria-label', names[+open]);
  };
}

function setupViews() {
  const header = qs('header.top');
  const bar = qs('aside.player');
  const big = qs('.player-expand', bar);
  const menu = toggler(header, qs('.menu-toggle', header), 'open');
  const fold = toggler(bar, big, 'expanded', ['Player öffnen', 'Player schließen']);
  const full = (open) => {
    fold(open);
    if (open) showQueue(qs('.player-queue', bar));
  };
  big.onclick = () => full(!bar.classList.contains('expanded'));
  // A tap on the title unfolds the player where it is folded (the button shows only there).
  qs('.now', bar).onclick = () => big.offsetWidth && full(true);
  qs('.menu-toggle', header).onclick = () => menu(!header.classList.contains('open'));
  qs('.search-link', header).onclick = (e) => {
    if (focusSearch()) e.preventDefault();
    else findNext = true;
  };
  on('click', (e) => {
    if (!header.contains(e.target) || e.target.closest('.menu a')) menu(false);
    if (typeof closePlaylistMenu === 'function' && !e.target.closest('.pl-menu')) closePlaylistMenu();
  }, true);
  on('keydown', (e) => {
    if (e.key !== 'Escape') return;
    menu(false);
    full(false);
    if (typeof closePlaylistMenu === 'function') closePlaylistMenu();
  });
  if (typeof setupLibrary === 'function') setupLibrary();
}

// scan is the header button: start a scan (or find one running), then show the page again,
// whose header tells that a scan runs.
function scan() {
  fetch('/api/scan', { method: 'POST' }).catch(() => {}).finally(() => location.reload());
}

function hydrateViews() {
  if (typeof closePlaylistMenu === 'function') closePlaylistMenu();
  if (findNext) focusSearch();
  findNext = false;
}

function focusSearch() {
  const q = qs('main form.search input[name=q]');
  if (q) q.focus();
  return !!q;
}

// showQueue lists what plays next (up to 20 items) in the full player.
function showQueue(list) {
  const next = [];
  for (let i = 1; next.length < 20; i++) {
    const item = audioChapter ? playingQueue[audiobookIndex + i] : current && trackAt(trackQueue.index + i);
    if (!item) break;
    next.push(Object.assign(document.createElement('li'),
      { textContent: item.Title + (item.Artist ? ' · ' + item.Artist : '') }));
  }
  list.replaceChildren(...next);
}


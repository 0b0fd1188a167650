// quaverdeck online-metadata panel: on an album page loaded in full, looks the album up at
// MusicBrainz through the server and applies a chosen result (title, album artist, year and
// front cover) to the album's tracks. app.js calls setupMetadataPanel once from its start-up;
// pages reached by in-page navigation get no panel until they are loaded in full.
'use strict';

function setupMetadataPanel() {
  const data = window.QD_PAGE || {};
  const album = typeof data.album === 'string' ? data.album : '';
  const artist = typeof data.artist === 'string' ? data.artist : '';
  if (!album || document.getElementById('meta-panel')) return;
  const main = document.querySelector('main');
  const sections = main ? main.querySelectorAll('section') : [];
  if (sections.length === 0) return;
  const trackList = sections[sections.length - 1];

  const make = (tag, props = {}, text) => {
    const node = document.createElement(tag);
    Object.assign(node, props);
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const panel = make('div', { id: 'meta-panel', className: 'meta-panel' });
  panel.append(
    make('h2', {}, 'Online-Metadaten'),
    make('p', { className: 'hint' },
      'Albumdaten und Cover über MusicBrainz und das Cover Art Archive suchen.'));
  const searchButton = make('button', { type: 'button', id: 'meta-search' },
    'MusicBrainz durchsuchen');
  const results = make('div', { id: 'meta-results', className: 'meta-results' });
  panel.append(searchButton, results);
  trackList.parentNode.insertBefore(panel, trackList);

  const showText = (text) => {
    results.replaceChildren(make('p', { className: 'meta-message' }, text));
  };

  // German text for an error reply (app.js has the table; it loads after this file and is
  // there by the time anything is clicked).
  const errorText = async (res) => (typeof replyError === 'function'
    ? replyError(res) : 'Fehler ' + res.status);

  const apply = async (button, result) => {
    // The apply rewrites the album's tracks: title, album artist, year and cover.
    const what = [result.Title, result.Artist].filter((x) => x).join(' – ');
    if (!confirm('Albumdaten von „' + what + '“ übernehmen? Titel, Albumkünstler, Jahr und ' +
      'Cover aller Titel dieses Albums werden ersetzt.')) return;
    button.disabled = true;
    try {
      const res = await fetch('/api/musicbrainz/apply', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ album, artist, result }),
      });
      if (res.ok) {
        // The album now goes by the result's title and artist: show it under its new address,
        // loaded in full so that the new cover and year are on the page at once.
        const next = new URL(window.location.href);
        next.searchParams.set('album', result.Title || album);
        next.searchParams.set('artist', result.Artist || artist);
        if (next.href === window.location.href) window.location.reload();
        else window.location.assign(next.href);
        return;
      }
      alert(await errorText(res));
    } catch (err) {
      alert('Der Server ist nicht erreichbar.');
    }
    button.disabled = false;
  };

  const resultRow = (result) => {
    const row = make('div', { className: 'meta-result' });
    const text = make('div');
    const details = [result.Artist, result.Date, result.PrimaryType,
      'Treffer ' + result.Score + ' %'].filter((item) => item);
    text.append(make('b', {}, result.Title), make('br'), make('small', {}, details.join(' · ')));
    const take = make('button', { type: 'button' }, 'Übernehmen');
    take.addEventListener('click', () => apply(take, result));
    row.append(text, take);
    return row;
  };

  searchButton.addEventListener('click', async () => {
    searchButton.disabled = true;
    showText('MusicBrainz wird durchsucht …');
    try {
      const url = '/api/musicbrainz/search?album=' + encodeURIComponent(album) +
        '&artist=' + encodeURIComponent(artist);
      const res = await fetch(url);
      if (!res.ok) {
        showText('Fehler: ' + await errorText(res));
      } else {
        const list = await res.json();
        if (!Array.isArray(list) || list.length === 0) {
          showText('Keine Treffer gefunden.');
        } else {
          results.replaceChildren(...list.map(resultRow));
        }
      }
    } catch (err) {
      showText('Fehler: Der Server ist nicht erreichbar.');
    }
    searchButton.disabled = false;
  });
}

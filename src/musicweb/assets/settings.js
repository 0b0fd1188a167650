// Settings page behaviour (sent with the settings page only): the tabs, the scan panel with its
// live status and the FFmpeg installation with its download view. The markup calls
// scanFromSettings and installFFmpeg by name, and app.js calls setupSettingsPage from its
// set-up, so those are globals; everything else stays inside.
'use strict';

(function () {
  const phaseTexts = {
    starting: 'Download wird vorbereitet …',
    downloading: 'FFmpeg wird heruntergeladen …',
    verifying: 'Prüfsumme wird geprüft …',
    extracting: 'FFmpeg wird entpackt …',
    complete: 'Installation abgeschlossen',
  };

  const byId = (id) => document.getElementById(id);

  // ---- tabs ---------------------------------------------------------------------------------

  function fragment() {
    const raw = window.location.hash.slice(1);
    try {
      return decodeURIComponent(raw);
    } catch (e) {
      return raw;
    }
  }

  // selectTab shows the panel of that name and hides the others. A click writes the name into
  // the fragment as a new history entry, so going back returns to the previous tab; the
  // selection made at load only replaces the address.
  function selectTab(name, replace) {
    for (const button of document.querySelectorAll('main [data-tab]')) {
      button.classList.toggle('active', button.dataset.tab === name);
    }
    for (const panel of document.querySelectorAll('main [data-panel]')) {
      panel.hidden = panel.dataset.panel !== name;
    }
    if (fragment() === name) return;
    if (replace) {
      history.replaceState(history.state, '', '#' + encodeURIComponent(name));
    } else {
      window.location.hash = encodeURIComponent(name);
    }
  }

  // ---- scan ---------------------------------------------------------------------------------

  async function scanFromSettings() {
    const button = byId('settings-scan');
    const title = byId('scan-title');
    const status = byId('scan-status');
    if (button) button.disabled = true;
    if (title) title.textContent = 'Scan wird gestartet …';
    let started = false;
    try {
      started = (await fetch('/api/scan', { method: 'POST' })).ok;
    } catch (e) {
      started = false;
    }
    if (!started && status) {
      status.textContent = 'Der Scan läuft bereits oder konnte nicht gestartet werden.';
    }
    updateScanStatus();
  }

  // One pending poll at most, however often the status is read in between.
  let scanPoll = 0;

  async function updateScanStatus() {
    const button = byId('settings-scan');
    const title = byId('scan-title');
    const status = byId('scan-status');
    if (!title || !status) return;
    let s;
    try {
      const reply = await fetch('/api/scan/status');
      if (!reply.ok) return;
      s = await reply.json();
    } catch (e) {
      return; // a failed poll ends the polling; the page can be reloaded
    }
    const running = s.running === true;
    if (!running && s.phase !== 'complete') {
      showScanFailures(); // no scan since the server started: what earlier ones left (scan.js)
      return;
    }
    title.textContent = running ? 'Scan läuft …' : 'Scan abgeschlossen';
    status.textContent = scanStatusText(s); // scan.js
    if (button) button.disabled = running;
    clearTimeout(scanPoll);
    if (running) scanPoll = setTimeout(updateScanStatus, 1000);
    else showScanFailures();
  }

  // ---- FFmpeg -------------------------------------------------------------------------------

  function formatBytes(n) {
    if (typeof n !== 'number' || !(n > 0)) return '–';
    const units = ['B', 'KiB', 'MiB', 'GiB'];
    let unit = 0;
    while (n >= 1024 && unit < units.length - 1) {
      n /= 1024;
      unit++;
    }
    return (unit === 0 ? n.toFixed(0) : n.toFixed(1)) + ' ' + units[unit];
  }

  // renderDownload draws the download view from an FFmpeg status reply, building it inside
  // install-status on first use. Returns the view, or null when the page has no place for it.
  function renderDownload(status) {
    const holder = byId('install-status');
    if (!holder) return null;
    let view = holder.querySelector('.download-status');
    if (!view) {
      view = document.createElement('div');
      view.className = 'download-status';
      const heading = document.createElement('strong');
      heading.className = 'download-heading';
      heading.textContent = phaseTexts.starting;
      const track = document.createElement('div');
      track.className = 'track-bar';
      const bar = document.createElement('div');
      bar.className = 'bar';
      track.appendChild(bar);
      const row = document.createElement('div');
      row.className = 'download-row';
      const size = document.createElement('span');
      size.className = 'download-size';
      size.textContent = '–';
      const speed = document.createElement('span');
      speed.className = 'download-speed';
      speed.textContent = '–';
      row.append(size, speed);
      view.append(heading, track, row);
      holder.replaceChildren(view);
    }
    const p = (status && status.progress) || {};
    const total = typeof p.total === 'number' ? p.total : 0;
    const downloaded = typeof p.downloaded === 'number' ? p.downloaded : 0;
    const percent = total > 0 ? Math.min(100, (downloaded * 100) / total) : 0;
    view.querySelector('.bar').style.width = percent + '%';
    let size = formatBytes(p.downloaded);
    if (total > 0) size += ' / ' + formatBytes(p.total) + ' · ' + percent.toFixed(1) + ' %';
    view.querySelector('.download-size').textContent = size;
    view.querySelector('.download-speed').textContent =
      p.phase === 'downloading' ? formatBytes(p.bytes_per_second) + '/s' : '';
    view.querySelector('.download-heading').textContent =
      phaseTexts[p.phase] || 'Installation läuft …';
    return view;
  }

  async function installFFmpeg() {
    const button = byId('install-ffmpeg');
    if (button) button.disabled = true;
    const view = renderDownload({ progress: { phase: 'starting' } });
    let started = false;
    try {
      started = (await fetch('/api/ffmpeg/install', { method: 'POST' })).ok;
    } catch (e) {
      started = false;
    }
    if (!started) {
      if (view) {
        view.querySelector('.download-heading').textContent =
          'Installation läuft bereits oder konnte nicht gestartet werden.';
      }
      if (button) button.disabled = false;
      return;
    }
    pollInstallation();
  }

  async function pollInstallation() {
    const button = byId('install-ffmpeg');
    let s;
    try {
      const reply = await fetch('/api/ffmpeg/status');
      if (!reply.ok) throw new Error(String(reply.status));
      s = await reply.json();
    } catch (e) {
      // The poll ends without a message; the button is handed back so that the user can try
      // again (a run still going is then reported as such).
      if (button) button.disabled = false;
      return;
    }
    const view = renderDownload(s);
    if (s.installing) {
      setTimeout(pollInstallation, 250);
      return;
    }
    if (!s.installed) {
      if (view) {
        view.querySelector('.download-heading').textContent =
          'Fehler: ' + germanError(500, s.error || ''); // app.js
      }
      if (button) button.disabled = false;
    }
  }

  // ---- the library form ---------------------------------------------------------------------

  // The folders of both lists as the server reads them: one per line, trimmed, blanks dropped.
  function folders(form) {
    const list = [];
    for (const name of ['libraries', 'audiobook_libraries']) {
      const field = form.elements.namedItem(name);
      for (const line of (field ? field.value : '').split(/[\r\n]+/)) {
        const folder = line.trim();
        if (folder) list.push(name + '\n' + folder);
      }
    }
    return list;
  }

  // showMessage fills the message line under the save button. offerScan adds "Jetzt scannen",
  // which starts a scan and shows its progress on the scan tab.
  function showMessage(text, failed, offerScan) {
    const box = byId('settings-message');
    if (!box) return;
    box.classList.toggle('error', failed);
    box.textContent = text;
    if (offerScan) {
      const button = document.createElement('button');
      button.type = 'button';
      button.id = 'settings-scan-now';
      button.textContent = 'Jetzt scannen';
      button.addEventListener('click', () => {
        button.disabled = true;
        selectTab('scan', false);
        scanFromSettings();
      });
      box.append(' ', button);
    }
    box.hidden = false;
    box.scrollIntoView({ block: 'nearest' });
  }

  // The folders of the last successful save (or of the page as it came).
  let savedFolders = [];

  // saveForm sends the form in the background, so a refused value is shown on this page
  // beside what was typed, and a save is confirmed in place.
  async function saveForm(form) {
    const button = form.querySelector('button[type=submit]');
    const now = folders(form);
    if (button) button.disabled = true;
    // The answer to an earlier press goes, so what shows next belongs to this one.
    const box = byId('settings-message');
    if (box) {
      box.hidden = true;
      box.replaceChildren();
    }
    let reply = null;
    try {
      reply = await fetch(form.action, {
        method: 'POST',
        body: new URLSearchParams(new FormData(form)),
        redirect: 'manual',
      });
    } catch (e) {
      reply = null;
    }
    if (button) button.disabled = false;
    // Success is the redirect back to the page, which is not followed.
    if (reply && (reply.ok || reply.type === 'opaqueredirect')) {
      const added = now.some((f) => !savedFolders.includes(f));
      savedFolders = now;
      showMessage('Einstellungen gespeichert.', false, added);
      history.replaceState(history.state, '', '/settings?saved=1' + window.location.hash);
      return;
    }
    let text = 'Der Server ist nicht erreichbar.';
    if (reply) {
      try {
        text = (await reply.text()).trim();
      } catch (e) {
        text = '';
      }
      if (!text) text = 'Fehler ' + reply.status + '.';
    }
    showMessage('Nicht gespeichert: ' + text, true, false);
  }

  // ---- set-up -------------------------------------------------------------------------------

  function setupSettingsPage() {
    const buttons = document.querySelectorAll('main [data-tab]');
    if (buttons.length === 0) return;
    for (const button of buttons) {
      button.addEventListener('click', () => selectTab(button.dataset.tab, false));
    }
    selectTab(fragment() || 'library', true);
    // Back and forward between tabs, and links to another tab of this page.
    window.addEventListener('hashchange', () => {
      if (document.querySelector('main [data-tab]')) selectTab(fragment() || 'library', true);
    });
    const form = document.querySelector('main form[action="/settings"]');
    if (form && !form.dataset.background) {
      form.dataset.background = 'on';
      savedFolders = folders(form);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        saveForm(form);
      });
    }
    // A scan running when the page was made is followed at once; the outcome of the last one
    // (the folder watcher's too) is shown.
    if (byId('settings-scan')) updateScanStatus();
  }

  Object.assign(window, {
    selectTab,
    scanFromSettings,
    updateScanStatus,
    formatBytes,
    renderDownload,
    installFFmpeg,
    setupSettingsPage,
  });
})();

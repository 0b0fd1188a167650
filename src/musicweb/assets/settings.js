// Settings page behaviour: the tabs, the scan panel with its live status, the FFmpeg
// installation with its download view, and the scan button of the page header (on every page).
//
// The markup calls scan, scanFromSettings and installFFmpeg by name, and app.js calls
// setupSettingsPage from its set-up, so those are globals; everything else stays inside.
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

  // scan is the header button: start a scan (or find one running) and show the page again with
  // the header telling that a scan runs.
  function scan() {
    fetch('/api/scan', { method: 'POST' })
      .catch(() => {})
      .finally(() => window.location.reload());
  }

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
    if (!running && s.phase !== 'complete') return; // no scan since the server started
    title.textContent = running ? 'Scan läuft …' : 'Scan abgeschlossen';
    status.textContent =
      `${s.processed} von ${s.discovered} Titeln verarbeitet · ` +
      `${s.updated} aktualisiert · ${s.errors} Fehler`;
    // What the run kept of folders it could not see, and the files it found moved.
    if (s.spared > 0) status.textContent += ` · ${s.spared} behalten (Ordner fehlt oder unlesbar)`;
    if (s.moved > 0) status.textContent += ` · ${s.moved} verschoben erkannt`;
    if (button) button.disabled = running;
    clearTimeout(scanPoll);
    if (running) scanPoll = setTimeout(updateScanStatus, 1000);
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
      if (view) view.querySelector('.download-heading').textContent = 'Fehler: ' + (s.error || '');
      if (button) button.disabled = false;
    }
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
    // A scan running when the page was made is followed at once; the outcome of the last one
    // (the folder watcher's too) is shown.
    if (byId('settings-scan')) updateScanStatus();
  }

  Object.assign(window, {
    selectTab,
    scan,
    scanFromSettings,
    updateScanStatus,
    formatBytes,
    renderDownload,
    installFFmpeg,
    setupSettingsPage,
  });
})();

// The scan panel's numbers and failure list. settings.js polls the scan status and hands each
// answer to scanStatusText; the list of files that could not be taken in is read from
// /api/scan/failures when the page opens and after each scan, and shown as a list that opens.
'use strict';

// scanStatusText words a scan status: music and audiobook files apart, the total only once
// the walk knows it.
function scanStatusText(s) {
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const found = n(s.tracks) + ' Titel · ' + n(s.chapters) + ' Kapitel';
  const tail = ' · ' + n(s.updated) + ' aktualisiert · ' + n(s.errors) + ' Fehler';
  if (!s.total_known) return found + ' gefunden … · ' + n(s.processed) + ' verarbeitet' + tail;
  let text = n(s.processed) + ' von ' + n(s.discovered) + ' Dateien verarbeitet (' + found + ')' +
    ' · ' + n(s.new) + ' neu' + tail + ' · ' + n(s.removed) + ' entfernt';
  // What the run kept of folders it could not see, and the files it found moved.
  if (n(s.spared) > 0) text += ' · ' + n(s.spared) + ' behalten (Ordner fehlt oder unlesbar)';
  if (n(s.moved) > 0) text += ' · ' + n(s.moved) + ' verschoben erkannt';
  return text;
}

// showScanFailures fills the failure list below the scan status (hidden when there is none).
async function showScanFailures() {
  const status = document.getElementById('scan-status');
  if (!status) return;
  let list;
  try {
    const res = await fetch('/api/scan/failures');
    if (!res.ok) return;
    list = await res.json();
  } catch (e) {
    return;
  }
  if (!Array.isArray(list)) return;
  let box = document.getElementById('scan-failures');
  if (!box) {
    box = document.createElement('details');
    box.id = 'scan-failures';
    box.className = 'scan-failures';
    status.after(box);
  }
  box.hidden = list.length === 0;
  const summary = document.createElement('summary');
  summary.textContent = list.length === 1
    ? '1 Datei konnte nicht übernommen werden'
    : list.length + ' Dateien konnten nicht übernommen werden';
  const items = document.createElement('ul');
  for (const f of list) {
    const item = document.createElement('li');
    const path = document.createElement('code');
    path.textContent = f.path;
    const reason = document.createElement('span');
    reason.textContent = f.reason;
    reason.title = f.error;
    item.append(path, reason);
    items.append(item);
  }
  box.replaceChildren(summary, items);
}

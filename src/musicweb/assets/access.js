// The "Zugang" panel of the settings page: sends its forms (password, API keys) to the access
// routes and shows their answers in place. A new key is shown once, in full; a changed or
// removed password reloads the page, whose state then follows the server's.
'use strict';

(function () {
  async function send(form) {
    const message = form.querySelector('.access-message');
    const button = form.querySelector('button');
    if (button) button.disabled = true;
    if (message) message.textContent = '';
    let reply;
    let data = {};
    try {
      reply = await fetch(form.getAttribute('action'), {
        method: 'POST',
        body: new URLSearchParams(new FormData(form)),
      });
      data = await reply.json().catch(() => ({}));
    } catch (e) {
      reply = null;
    }
    if (button) button.disabled = false;
    if (!reply || !reply.ok) {
      if (message) message.textContent = data.error || 'Das hat nicht geklappt. Bitte erneut versuchen.';
      return;
    }
    if (form.dataset.accessForm === 'key') {
      showKey(form, data);
      return;
    }
    window.location.reload();
  }

  function showKey(form, data) {
    const shown = form.querySelector('.new-key');
    if (shown) {
      shown.hidden = false;
      shown.querySelector('span').textContent =
        'Neuer Schlüssel „' + data.name + '“ (wird nur jetzt angezeigt): ';
      shown.querySelector('code').textContent = data.key;
    }
    const list = document.querySelector('.api-keys');
    if (list) {
      const row = document.createElement('li');
      row.dataset.keyId = String(data.id);
      const name = document.createElement('span');
      name.className = 'key-name';
      name.textContent = data.name;
      const revoke = document.createElement('button');
      revoke.type = 'button';
      revoke.className = 'ghost';
      revoke.dataset.revokeKey = '';
      revoke.textContent = 'Widerrufen';
      row.append(name, revoke);
      list.appendChild(row);
    }
    form.reset();
  }

  async function revoke(row) {
    try {
      const reply = await fetch('/api/access/keys/' + encodeURIComponent(row.dataset.keyId), {
        method: 'DELETE',
      });
      if (reply.ok || reply.status === 404) row.remove();
    } catch (e) {
      // The row stays; the user may try again.
    }
  }

  document.addEventListener('submit', (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement) || !form.dataset.accessForm) return;
    event.preventDefault();
    send(form);
  });
  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-revoke-key]') : null;
    const row = button ? button.closest('[data-key-id]') : null;
    if (row) revoke(row);
  });
})();

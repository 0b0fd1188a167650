// Test harness of the browser tests: a server of its own per test file (the built binary on a
// free loopback port, with a temporary config and a copy of the scanned library database) and
// a headless Chromium with a fresh profile.
//
// run.sh prepares the environment:
//   QD_BINARY       the built quaverdeck
//   QD_TEMPLATE_DB  a database that a one-off scan filled from the generated media
//   QD_MEDIA        the generated media (music/ and books/)
//   QD_ARTIFACTS    where screenshots go
//   QD_E2E_PASSWORD when set, every server starts with this household password and the tests
//                   run logged in (one login per server, its cookie given to every page)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Restoring playback after a full page load must not depend on a gesture in the new page.
  '--autoplay-policy=no-user-gesture-required',
];

function env(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through e2e/run.sh`);
  return value;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function quote(s) {
  return JSON.stringify(s);
}

// The session cookie of each locked server, by base address, for newPage and server.fetch.
const sessions = new Map();

// login posts the password to a server's login form and returns its session cookie
// ({ name, value }), or null when the login was refused.
export async function login(baseURL, password) {
  const res = await fetch(baseURL + '/login', {
    method: 'POST',
    redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ password, next: '/' }),
  });
  const set = res.headers.get('set-cookie') || '';
  const m = /^(qd_session)=([0-9a-f]{64})/.exec(set);
  return res.status === 303 && m ? { name: m[1], value: m[2] } : null;
}

// startServer starts the binary (with any extra command-line args) over a private copy of the
// scanned database, after running the SQL text sql on that copy when given (with the sqlite3
// shell), and resolves once it announces that it is listening. With a password (by default
// QD_E2E_PASSWORD), it is set with -set-password before the start and the server is logged
// into once: pages from newPage carry that session, and server.fetch sends it too. stop()
// ends it with SIGTERM and waits for the exit.
export async function startServer({ args = [], sql = '', password = process.env.QD_E2E_PASSWORD || '' } = {}) {
  const bin = env('QD_BINARY');
  const template = env('QD_TEMPLATE_DB');
  const media = env('QD_MEDIA');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd-e2e-'));
  fs.mkdirSync(path.join(dir, 'data'));
  for (const suffix of ['', '-wal', '-shm']) {
    if (fs.existsSync(template + suffix)) {
      fs.copyFileSync(template + suffix, path.join(dir, 'data', 'library.db' + suffix));
    }
  }
  if (sql) execFileSync('sqlite3', [path.join(dir, 'data', 'library.db'), sql]);
  const port = await freePort();
  const config = [
    `listen_address = ${quote('127.0.0.1:' + port)}`,
    `database_path = ${quote(path.join(dir, 'data', 'library.db'))}`,
    `libraries = [${quote(path.join(media, 'music'))}]`,
    `audiobook_libraries = [${quote(path.join(media, 'books'))}]`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'config.toml'), config);
  if (password) {
    execFileSync(bin, ['-config', path.join(dir, 'config.toml'), '-set-password'], {
      cwd: dir,
      input: password + '\n',
      stdio: ['pipe', 'ignore', 'pipe'],
    });
  }

  const child = spawn(bin, ['-config', path.join(dir, 'config.toml'), ...args], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let announce;
  const announced = new Promise((resolve) => { announce = resolve; });
  const collect = (d) => {
    output += d;
    // The server logs this line once it is listening.
    if (output.includes('music library ready')) announce(true);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = await Promise.race([announced, exited.then(() => false)]);
  if (!ready) throw new Error('server ended before it was ready:\n' + output);
  const baseURL = `http://127.0.0.1:${port}`;
  // The line is logged as the listener starts; the first /health answer confirms it.
  for (let attempt = 0; ; attempt++) {
    try {
      if ((await fetch(baseURL + '/health')).ok) break;
    } catch (e) {
      if (attempt > 200 || child.exitCode !== null) throw new Error('server not reachable:\n' + output);
    }
    await new Promise((r) => setTimeout(r, 25));
  }

  let cookie = null;
  if (password) {
    cookie = await login(baseURL, password);
    if (!cookie) throw new Error('the login with the test password was refused');
    sessions.set(baseURL, cookie);
  }

  return {
    baseURL,
    dir,
    password,
    cookie,
    output: () => output,
    // fetch from the test itself, with the session when the server is locked.
    fetch(pathname, init = {}) {
      const headers = new Headers(init.headers || {});
      if (cookie) headers.set('Cookie', `${cookie.name}=${cookie.value}`);
      return fetch(baseURL + pathname, { ...init, headers });
    },
    async stop() {
      sessions.delete(baseURL);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QD_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// newPage opens a page in a fresh context. Dialogs are answered by the handlers queued with
// nextDialog (each resolves with the dialog's type and text), else dismissed; script errors are
// collected in errors.
// With touch set the context is a phone's: touch events and the mobile viewport rules.
export async function newPage(browser, baseURL, { width = 1280, height = 900, touch = false } = {}) {
  const context = await browser.newContext({
    baseURL, viewport: { width, height }, hasTouch: touch, isMobile: touch,
  });
  const cookie = sessions.get(baseURL);
  if (cookie) await context.addCookies([{ ...cookie, url: baseURL }]);
  const page = await context.newPage();
  const errors = [];
  const queued = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', async (d) => {
    const next = queued.shift();
    if (!next) return d.dismiss();
    await next.answer(d);
    next.resolve({ type: d.type(), message: d.message() });
  });
  function nextDialog(answer) {
    return new Promise((resolve) => queued.push({ answer, resolve }));
  }
  return { context, page, errors, nextDialog };
}

export async function screenshot(page, name) {
  const dir = process.env.QD_ARTIFACTS || path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name + '.png'), fullPage: false });
}

// audioState reads what the player element is doing.
export function audioState(page) {
  return page.evaluate(() => {
    const a = document.getElementById('audio');
    return { src: a.getAttribute('src'), time: a.currentTime, paused: a.paused, duration: a.duration };
  });
}

// waitForPlaying waits until the audio element plays src and its time has passed `after`.
export async function waitForPlaying(page, src, after = 0.3) {
  await page.waitForFunction(
    ([s, t]) => {
      const a = document.getElementById('audio');
      return a.getAttribute('src') === s && !a.paused && a.currentTime > t;
    },
    [src, after],
  );
}

// row finds the track row (or playlist row) whose title is exactly the text given.
export function row(page, title, selector = 'main .track') {
  return page.locator(selector).filter({ has: page.locator('b').getByText(title, { exact: true }) });
}

// useServer starts a server and a browser before the tests of a file and ends both after
// them; the returned object holds them as `server` and `browser`.
export function useServer(options) {
  const env = {};
  before(async () => {
    env.server = await startServer(options);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}

#!/usr/bin/env bash
# End-to-end browser tests of the built server.
#   e2e/run.sh [path/to/quaverdeck]
# Installs the npm packages (from the lockfile), generates a small library with ffmpeg, fills a
# template database with a one-off scan of it, and runs the tests in tests/ with node's test
# runner; each test file starts its own server over a copy of that database on a free loopback
# port. Screenshots land in e2e/artifacts/. Exits non-zero when a test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/quaverdeck}")
[ -x "$bin" ] || { echo "no server binary at $bin" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }
chromium=${QD_CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "chromium is missing at $chromium" >&2; exit 1; }

# playwright-core is pinned to a release that runs on Node 18, Debian 12's own.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$node_major" -ge 18 ] || { echo "the browser tests need Node.js 18 or later" >&2; exit 1; }

cd "$here"
# npm keeps a copy of the lockfile it installed from in node_modules; when that is newer than
# the package files the install is current and is left alone (a reinstall would pull the
# packages away from any other run of these tests on the same checkout).
if [ -f package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] &&
  [ node_modules/.package-lock.json -nt package.json ]; then
  :
elif [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./make-media.sh "$work/media"

mkdir -p "$work/template"
cat >"$work/template/config.toml" <<CONF
listen_address = "127.0.0.1:0"
database_path = "$work/template/library.db"
libraries = ["$work/media/music"]
audiobook_libraries = ["$work/media/books"]
CONF
(cd "$work/template" && "$bin" -scan -config "$work/template/config.toml") >"$work/scan.log" 2>&1 ||
  { cat "$work/scan.log"; echo "the scan of the test media failed" >&2; exit 1; }

mkdir -p "$here/artifacts"
export QD_BINARY="$bin" QD_MEDIA="$work/media" QD_TEMPLATE_DB="$work/template/library.db"
export QD_ARTIFACTS="$here/artifacts" QD_CHROMIUM="$chromium"
files=("$here"/tests/*.test.mjs)
if [ $# -gt 1 ]; then files=("${@:2}"); fi
node --test --test-concurrency=1 "${files[@]}"

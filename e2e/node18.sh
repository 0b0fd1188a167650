#!/usr/bin/env bash
# Runs the browser tests with Debian 12's own Node.js 18, the only Node a fresh Debian 12 has,
# without touching the system's node: Debian's packages are unpacked into a temporary folder
# and the tests run in a private mount namespace in which /usr/share also shows that folder's
# /usr/share (Debian's node loads some of its built-in modules from /usr/share/nodejs).
#   e2e/node18.sh [path/to/quaverdeck] [test files...]
# Needs root (for the mount namespace) and apt's package lists; downloads about 12 MB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(apt-cache madison nodejs | awk '$3 ~ /^18\./ { print $3; exit }')
[ -n "$version" ] || { echo "no Node.js 18 in the package lists (apt-get update?)" >&2; exit 1; }
(cd "$work" && apt-get download "nodejs=$version" "libnode108=$version" node-acorn \
  node-cjs-module-lexer node-undici >/dev/null 2>&1)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
mkdir -p "$work/bin"
cat >"$work/bin/node" <<NODE
#!/bin/sh
LD_LIBRARY_PATH="$work/root/usr/lib/x86_64-linux-gnu" exec "$work/root/usr/bin/node" "\$@"
NODE
chmod +x "$work/bin/node"
echo "node $("$work/bin/node" --version) from Debian's packages" >&2
unshare -m bash -c 'mount -t overlay overlay -o "lowerdir=$1/root/usr/share:/usr/share" /usr/share &&
  PATH="$1/bin:$PATH" "$2/run.sh" "${@:3}"' _ "$work" "$here" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the server in the current folder.
# Arguments are passed on: ./run.sh -scan, ./run.sh -config other.toml
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
workdir=$(pwd)
cd "$here"
. scripts/deps.sh
qd_ensure_packages "${QD_BUILD_PACKAGES[@]}" "${QD_RUN_PACKAGES[@]}"
if [ ! -x build/quaverdeck ]; then
  echo "Building quaverdeck. The first build takes several minutes (on a small board up to" \
    "half an hour); later starts build only what changed. Progress: [done/total] steps." >&2
fi
qd_configure build -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF
# Ninja shows its progress as "[done/total]" on one line on a terminal, one line per step
# otherwise; either way the build is visibly moving.
cmake --build build --target quaverdeck
echo "Build ready; starting the server (stop it with Ctrl+C)." >&2
cd "$workdir"
exec "$here/build/quaverdeck" "$@"

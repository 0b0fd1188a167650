#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the server in the current folder.
# Arguments are passed on: ./run.sh -scan, ./run.sh -config other.toml
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
workdir=$(pwd)
cd "$here"
. scripts/deps.sh
qd_ensure_packages "${QD_BUILD_PACKAGES[@]}" "${QD_RUN_PACKAGES[@]}"
qd_configure build -DCMAKE_BUILD_TYPE=Release -DQD_TESTS=OFF
cmake --build build --target quaverdeck
cd "$workdir"
exec "$here/build/quaverdeck" "$@"

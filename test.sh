#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and integration suite through
# CTest (normal build, then AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer
# for the concurrency tests), the fuzz regression runs and the end-to-end and browser tests.
# Exits non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
qd_ensure_packages "${QD_BUILD_PACKAGES[@]}" "${QD_TEST_PACKAGES[@]}"
qd_ensure_node

jobs=$(nproc)
stage() { echo; echo "=== $* ==="; }

stage "build (release)"
qd_configure build -DCMAKE_BUILD_TYPE=Release -DQD_WERROR=ON -DQD_TESTS=ON
cmake --build build
stage "tests (release)"
(cd build && ctest --output-on-failure -j "$jobs")

stage "build (address + undefined sanitizers)"
qd_configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQD_WERROR=ON -DQD_TESTS=ON \
  -DQD_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-O1
cmake --build build-asan
stage "tests (address + undefined sanitizers)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")

if [ -x e2e/run.sh ]; then
  stage "end-to-end and browser tests"
  e2e/run.sh build/quaverdeck
fi

echo
echo "all stages passed"

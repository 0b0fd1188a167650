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

stage "build (thread sanitizer, concurrency tests)"
# Only the test programs that hold concurrency tests (gtest names containing "Concurrent").
tsan_targets=()
for t in musicdb_test logging_test musicscanner_test musicweb_server_test musicweb_settings_test \
  musicaccess_test; do
  [ -f "tests/$t.cpp" ] && tsan_targets+=("$t")
done
qd_configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DQD_WERROR=ON -DQD_TESTS=ON \
  -DQD_SANITIZE=thread -DCMAKE_CXX_FLAGS=-O1
cmake --build build-tsan --target "${tsan_targets[@]}"
stage "tests (thread sanitizer)"
for t in "${tsan_targets[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build-tsan/tests/$t" --gtest_filter='*Concurrent*'
done

stage "fuzz targets (short regression runs over the seed corpus)"
CC=clang-16 CXX=clang++-16 qd_configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQD_FUZZ=ON -DQD_TESTS=OFF
cmake --build build-fuzz
for f in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$f" _fuzz)
  scratch=$(mktemp -d)
  "$f" -runs="${QD_FUZZ_RUNS:-5000}" -max_total_time=60 "$scratch" "fuzz/corpus/$name" >"$scratch.log" 2>&1 ||
    { cat "$scratch.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$scratch" "$scratch.log"
  echo "fuzz $name: ok"
done

if [ -x e2e/run.sh ]; then
  stage "end-to-end and browser tests"
  e2e/run.sh build/quaverdeck
fi

echo
echo "all stages passed"

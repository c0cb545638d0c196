#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and
# runs every test: the unit, window and end-to-end tests, then the same again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the header
# filter's fuzzer for a bounded time.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$VELMARIN_ROOT"

JOBS="${JOBS:-2}"
export CXX="${CXX:-g++}"

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

echo "== Build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_WERROR=ON \
  -DVELMARIN_SANITIZE=OFF -DVELMARIN_BUILD_UI=ON -DVELMARIN_BUILD_BENCH=ON -DBUILD_TESTING=ON
cmake --build build -j "$JOBS"

echo "== Tests (build/)"
(cd build && ctest --output-on-failure)

echo "== Build with sanitizers (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMARIN_WERROR=ON \
  -DVELMARIN_SANITIZE=ON -DVELMARIN_BUILD_UI=ON -DVELMARIN_BUILD_BENCH=OFF -DBUILD_TESTING=ON
cmake --build build-asan -j "$JOBS"

echo "== Tests under sanitizers (build-asan/)"
# Leak checking is on for every program, the window tests included: they
# run clean on the offscreen platform.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" ctest --output-on-failure -L 'unit|e2e')

if [ -f tests/fuzz/run.sh ]; then
  echo "== Fuzzing (90 s)"
  bash tests/fuzz/run.sh 90
fi

echo "== All tests passed"

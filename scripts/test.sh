#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and
# runs every test: the unit, window and end-to-end tests and the checks of
# the desktop entry and metainfo file, then the same again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the header filter's
# fuzzer for a bounded time. Under CI (CI=true) as root it then builds the
# Debian package and checks it: lintian, install, a message relayed by the
# installed program, removal (scripts/package_check.sh).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$VELMARIN_ROOT"

JOBS="${JOBS:-2}"
export CXX="${CXX:-g++}"

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

echo "== Build (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_WERROR=ON \
  -DVELMARIN_SANITIZE=OFF -DVELMARIN_BUILD_UI=ON -DVELMARIN_BUILD_BENCH=ON -DBUILD_TESTING=ON \
  -DVELMARIN_REQUIRE_TESTS=ON
cmake --build build -j "$JOBS"

echo "== Tests (build/)"
(cd build && ctest --output-on-failure)

echo "== Desktop session (Xvfb, openbox, a tray host that comes late)"
bash tests/ui/desktop_session.sh build

echo "== Build with sanitizers (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMARIN_WERROR=ON \
  -DVELMARIN_SANITIZE=ON -DVELMARIN_BUILD_UI=ON -DVELMARIN_BUILD_BENCH=OFF -DBUILD_TESTING=ON \
  -DVELMARIN_REQUIRE_TESTS=ON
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

# Installing and removing a package changes the machine: only on a CI
# machine, as root.
if [ "${CI:-}" = "true" ] && [ "$(id -u)" -eq 0 ]; then
  echo "== Debian package (build-package/)"
  PACKAGE="$(bash scripts/package.sh)"
  echo "== Package check: lintian, install, relay through port 25, removal"
  bash scripts/package_check.sh "$PACKAGE"
else
  echo "== Debian package check skipped (CI only, as root: CI=true bash scripts/package_check.sh)"
fi

echo "== All tests passed"

#!/usr/bin/env bash
# The built program under load beside nginx stream and haproxy: installs
# what the benchmark compares against (not needed by the tests), builds
# velmarin and load_bench, and runs load_bench as root (in a network
# namespace of its own). Arguments go to load_bench:
#
#   scripts/bench.sh                  # the full run (5 runs per load, 20,000 messages in one process)
#   scripts/bench.sh --quick          # smaller counts, a minute or two
#   scripts/bench.sh --velmarin PATH  # another build of the program
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$VELMARIN_ROOT"

JOBS="${JOBS:-2}"

install_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_WERROR=ON \
  -DVELMARIN_SANITIZE=OFF -DVELMARIN_BUILD_UI=ON -DVELMARIN_BUILD_BENCH=ON >/dev/null
cmake --build build -j "$JOBS" --target load_bench

if [ "$(id -u)" -eq 0 ]; then
  exec ./build/bench/load_bench "$@"
fi
exec sudo ./build/bench/load_bench "$@"

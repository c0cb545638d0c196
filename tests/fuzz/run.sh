#!/usr/bin/env bash
# Builds the fuzz targets (header filter, SMTP dialogue) with clang in its own build
# directory and runs it for a bounded time from the seed corpus.
#
#   tests/fuzz/run.sh [seconds]        default 90
#
# The build directory is build-fuzz at the top of the tree, or
# $VELMARIN_FUZZ_BUILD_DIR. Exits non-zero when the fuzzer finds a crash
# (the input is left there as crash-*).
set -euo pipefail

Seconds="${1:-90}"
Here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
Build="${VELMARIN_FUZZ_BUILD_DIR:-$Here/../../build-fuzz}"

Generator=()
if command -v ninja >/dev/null 2>&1; then
  Generator=(-G Ninja)
fi
cmake -S "$Here" -B "$Build" "${Generator[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$Build" --target mask_headers_fuzz dialogue_fuzz

mkdir -p "$Build/corpus"
"$Build/mask_headers_fuzz" \
  -max_total_time="$Seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$Build/" \
  "$Build/corpus" "$Here/corpus"
mkdir -p "$Build/dialogue_corpus"
"$Build/dialogue_fuzz" \
  -max_total_time="$Seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$Build/" \
  "$Build/dialogue_corpus"

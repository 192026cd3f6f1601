#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite plainly, under AddressSanitizer with UndefinedBehaviorSanitizer, and
# built with Clang.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for variant in plain sanitize clang; do
  echo "== $variant build"
  scripts/build.sh "$variant"
  echo "== $variant tests"
  ctest --test-dir "build/$variant" --output-on-failure -j "$jobs" --timeout 600
done
echo "== fuzz entries, ${FUZZ_SECONDS:-30} s each (clang build, AddressSanitizer and UndefinedBehaviorSanitizer)"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

#!/usr/bin/env bash
# Lists every function in src/ longer than a limit (default 150 lines), with
# clang-tidy's readability-function-size on the compile commands of a build
# (default build/plain; build it first). Exits 1 when there is one.
#   scripts/function_size.sh [--build DIR] [--lines N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/plain
lines=150
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;;
    *) echo "function_size: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -f "$build/compile_commands.json" ] || { echo "function_size: $build/compile_commands.json is missing (build first)" >&2; exit 2; }
command -v clang-tidy >/dev/null || { echo "function_size: clang-tidy is missing" >&2; exit 2; }
config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $lines}]}"
found=$(find src -name '*.cpp' -print0 | xargs -0 -n 1 -P "$(nproc)" \
  clang-tidy -p "$build" --quiet -header-filter='.*/src/.*' -checks='-*,readability-function-size' \
  -config="$config" 2>/dev/null | grep 'warning:' | sort -u || true)
if [ -n "$found" ]; then
  echo "$found"
  exit 1
fi
echo "function_size: no function in src/ longer than $lines lines"

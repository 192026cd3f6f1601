#!/usr/bin/env bash
# Runs every libFuzzer entry of the Clang build for a fixed time each:
#   scripts/fuzz.sh [SECONDS] [NAME...]     (default 60 s, every entry)
# An entry is a program build/clang/bin/<name>_fuzz; its seeds are the files
# in tests/fuzz_seeds/<name>/ (and below). New inputs go to a scratch corpus,
# never into the repository; a crash leaves its input in
# build/clang/fuzz-artifacts/<name>/ and fails the run.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
case "$seconds" in
  ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [NAME...]" >&2; exit 2 ;;
esac
[ -f build/clang/CMakeCache.txt ] || scripts/build.sh clang
bin=build/clang/bin
# Bring the entries up to date: the fuzz targets the Clang build defines.
# (Makefiles list them as "... name", Ninja as "name: phony".)
targets=$(cmake --build build/clang --target help |
  sed -n -e 's/^\.\.\. \([A-Za-z0-9_]*_fuzz\)$/\1/p' -e 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p')
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for t in $targets; do
    names+=("${t%_fuzz}")
  done
fi
for name in "${names[@]}"; do
  if grep -qx "${name}_fuzz" <<< "$targets"; then
    cmake --build build/clang -j "$(nproc)" --target "${name}_fuzz" > /dev/null
  fi
done
if [ ${#names[@]} -eq 0 ]; then
  echo "scripts/fuzz.sh: no fuzz entries in $bin (build with scripts/build.sh clang)" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
scratch=""
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT
for name in "${names[@]}"; do
  program="$PWD/$bin/${name}_fuzz"
  if [ ! -x "$program" ]; then
    echo "scripts/fuzz.sh: no entry $program" >&2
    failed=1
    continue
  fi
  scratch=$(mktemp -d)
  mkdir -p "$scratch/corpus"
  if [ -d "tests/fuzz_seeds/$name" ]; then
    find "tests/fuzz_seeds/$name" -type f -exec cp -t "$scratch/corpus" {} +
  fi
  artifacts="$PWD/build/clang/fuzz-artifacts/$name"
  mkdir -p "$artifacts"
  echo "== fuzz $name for $seconds s ($(find "$scratch/corpus" -type f | wc -l) seeds)"
  if ! (cd "$scratch" && "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 corpus > "$scratch/log" 2>&1); then
    tail -n 60 "$scratch/log"
    echo "scripts/fuzz.sh: $name failed; its input is in $artifacts" >&2
    failed=1
  else
    grep -E "^(stat::number_of_executed_units|Done)" "$scratch/log" || tail -n 2 "$scratch/log"
  fi
  rm -rf "$scratch"
  scratch=""
done
exit $failed

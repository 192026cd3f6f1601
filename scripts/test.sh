#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite plainly, under AddressSanitizer with UndefinedBehaviorSanitizer, and
# built with Clang, then each fuzz entry of the Clang build for FUZZ_SECONDS
# (default 30). A failing build or test does not stop the others; the run
# ends with one line per build ("plain: 511 passed, 0 failed"), one for the
# fuzz entries and the total, and exits with status 1 when anything failed.
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
summary=()
all_passed=0
all_failed=0
status=0
# Adds a summary line: name, passed, failed, remark.
note() {
  summary+=("$1: $2 passed, $3 failed${4:+ ($4)}")
  all_passed=$((all_passed + $2))
  all_failed=$((all_failed + $3))
  [ "$3" -eq 0 ] || status=1
}
for variant in plain sanitize clang; do
  echo "== $variant build"
  if ! scripts/build.sh "$variant"; then
    note "$variant" 0 1 "the build failed"
    continue
  fi
  echo "== $variant tests"
  set +e
  ctest --test-dir "build/$variant" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$log"
  code=${PIPESTATUS[0]}
  set -e
  # A test skipped for want of something on this machine says why.
  grep -h '^SKIPPED: ' "build/$variant/Testing/Temporary/LastTest.log" 2>/dev/null || true
  # "97% tests passed, 3 tests failed out of 100"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    if [ "$code" -ne 0 ] && [ "$failed" -eq 0 ]; then
      note "$variant" "$total" 1 "ctest exited with status $code"
    else
      note "$variant" $((total - failed)) "$failed"
    fi
  else
    note "$variant" 0 1 "ctest exited with status $code and no count"
  fi
done
echo "== fuzz entries, ${FUZZ_SECONDS:-30} s each (clang build, AddressSanitizer and UndefinedBehaviorSanitizer)"
set +e
scripts/fuzz.sh "${FUZZ_SECONDS:-30}" 2>&1 | tee "$log"
code=${PIPESTATUS[0]}
set -e
ran=$(grep -c '^== fuzz ' "$log" || true)
crashed=$(grep -c '^scripts/fuzz.sh: .* failed; its input is in' "$log" || true)
missing=$(grep -c '^scripts/fuzz.sh: no entry ' "$log" || true)
if [ "$code" -ne 0 ] && [ $((crashed + missing)) -eq 0 ]; then
  note "fuzz entries" "$ran" 1 "scripts/fuzz.sh exited with status $code"
else
  note "fuzz entries" $((ran - crashed)) $((crashed + missing))
fi
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "total: $all_passed passed, $all_failed failed"
exit "$status"

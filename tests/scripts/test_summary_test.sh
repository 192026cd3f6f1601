#!/usr/bin/env bash
# scripts/test.sh with stand-ins for what it runs: a failing ctest, a failed
# build and a crashed fuzz entry do not stop the run; it ends with a line
# per build, one for the fuzz entries and the total, and exits 1 when
# anything failed, 0 when nothing did.
#   test_summary_test.sh REPO
set -uo pipefail
repo=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/scripts" "$scratch/bin"
cp "$repo/scripts/test.sh" "$scratch/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/tree/scripts/install-deps.sh"
# The build of the variant named in FAIL_BUILD fails.
printf '#!/bin/sh\necho "building $1"\n[ "$1" != "${FAIL_BUILD:-}" ]\n' >"$scratch/tree/scripts/build.sh"
# Two fuzz entries; the one named in FAIL_FUZZ crashes.
cat >"$scratch/tree/scripts/fuzz.sh" <<'FUZZ'
#!/bin/sh
status=0
for name in json vdx; do
  echo "== fuzz $name for $1 s (3 seeds)"
  if [ "$name" = "${FAIL_FUZZ:-}" ]; then
    echo "scripts/fuzz.sh: $name failed; its input is in build/clang/fuzz-artifacts/$name" >&2
    status=1
  fi
done
exit $status
FUZZ
# ctest: 10 tests in every build; 2 of them fail in the build of FAIL_TESTS.
cat >"$scratch/bin/ctest" <<'CTEST'
#!/bin/sh
case "$2" in *"${FAIL_TESTS:-none}") echo "80% tests passed, 2 tests failed out of 10"; exit 8 ;; esac
echo "100% tests passed, 0 tests failed out of 10"
CTEST
chmod +x "$scratch"/tree/scripts/*.sh "$scratch/bin/ctest"
failed=0
check() { # name, expected status, expected summary; the environment of the run follows
  local name=$1 want=$2 expected=$3
  shift 3
  out=$(env PATH="$scratch/bin:$PATH" "$@" bash "$scratch/tree/scripts/test.sh" 2>&1)
  local got=$?
  summary=$(sed -n '/^== summary$/,$p' <<<"$out" | tail -n +2)
  if [ "$got" -ne "$want" ] || [ "$summary" != "$expected" ]; then
    echo "FAIL $name: status $got (expected $want)"
    diff <(echo "$expected") <(echo "$summary") | sed 's/^/  /'
    failed=1
  fi
}
check "all passed" 0 "plain: 10 passed, 0 failed
sanitize: 10 passed, 0 failed
clang: 10 passed, 0 failed
fuzz entries: 2 passed, 0 failed
total: 32 passed, 0 failed"
check "failures everywhere" 1 "plain: 10 passed, 0 failed
sanitize: 8 passed, 2 failed
clang: 0 passed, 1 failed (the build failed)
fuzz entries: 1 passed, 1 failed
total: 19 passed, 4 failed" FAIL_TESTS=sanitize FAIL_BUILD=clang FAIL_FUZZ=vdx
check "a failing ctest alone" 1 "plain: 8 passed, 2 failed
sanitize: 10 passed, 0 failed
clang: 10 passed, 0 failed
fuzz entries: 2 passed, 0 failed
total: 30 passed, 2 failed" FAIL_TESTS=plain
[ "$failed" -eq 0 ] && echo "scripts/test.sh sums up every build and keeps its exit status"
exit "$failed"

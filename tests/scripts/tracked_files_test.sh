#!/usr/bin/env bash
# The scripts that write their results into the docs refuse a file the
# repository tracks unless given --write-docs, before they run anything, and
# leave it as it was; an untracked file of the same kind is no refusal.
#   tracked_files_test.sh REPO
set -uo pipefail
repo=$(cd "$1" && pwd)
cd "$repo" || exit 1
if ! git ls-files --error-unmatch README.md >/dev/null 2>&1; then
  echo "not a git checkout: skipped"
  exit 77
fi
failed=0
refused() { # file, command...
  local file=$1
  shift
  local before
  before=$(sha256sum "$file")
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 2 ] || ! grep -q "the repository tracks this file; add --write-docs" <<<"$err"; then
    echo "FAIL $*: status $status, $err"
    failed=1
  fi
  [ "$(sha256sum "$file")" = "$before" ] || { echo "FAIL $*: $file changed"; failed=1; }
}
refused docs/corpus.md python3 scripts/corpus.py --build build/plain --table docs/corpus.md
refused docs/vdx-tool.md python3 scripts/bench_render.py --table docs/vdx-tool.md
refused docs/contact_sheet.png python3 scripts/contact_sheet.py --out docs/contact_sheet.png
refused docs/performance.md bash scripts/bench_big_mesh.sh --doc docs/performance.md
# An untracked file is not refused: the script goes on (here to a missing
# build folder, which it reports).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
err=$(bash scripts/bench_big_mesh.sh --build "$scratch/none" --doc "$scratch/perf.md" 2>&1)
if grep -q "tracks this file" <<<"$err"; then
  echo "FAIL an untracked --doc was refused: $err"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "tracked files are written only with --write-docs"
exit "$failed"

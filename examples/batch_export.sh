#!/usr/bin/env bash
# Exports every document and model of a folder and decides each one's fate
# from the host program's --report alone (no console text is parsed):
#
#   examples/batch_export.sh [--host PROGRAM] [--allow CODE]... FOLDER OUT
#
# Each FOLDER/NAME.EXT becomes OUT/NAME.vdx with its report OUT/NAME.report.json.
# A line per file: "ok NAME", "warned NAME: CODE, ..." (a warning whose code
# was not allowed with --allow), "failed NAME: REASON" or
# "cancelled NAME: REASON"; then "N ok, N warned, N failed". The exit status
# is 0 when nothing failed, 1 otherwise (2: wrong arguments).
set -uo pipefail

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
}

host="$(cd "$(dirname "$0")/.." && pwd)/build/plain/bin/c4dhost_run"
allow=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --host) [ $# -ge 2 ] || { echo "batch_export.sh: --host needs a program" >&2; exit 2; }
            host=$2; shift 2 ;;
    --allow) [ $# -ge 2 ] || { echo "batch_export.sh: --allow needs a code" >&2; exit 2; }
             allow+=(--allow-warning "$2"); shift 2 ;;
    --) shift; break ;;
    -*) echo "batch_export.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ] || [ ! -d "$1" ]; then
  echo "batch_export.sh: give a FOLDER of documents and an OUT folder (see --help)" >&2
  exit 2
fi
folder=$1 out=$2
mkdir -p "$out" || exit 1

ok=0 warned=0 failed=0
shopt -s nullglob
for file in "$folder"/*; do
  [ -f "$file" ] || continue
  base=$(basename "$file")
  name=${base%.*}
  report="$out/$name.report.json"
  rm -f "$report"
  "$host" "$file" --command Export --output "$out/$name.vdx" --no-progress --strict \
    "${allow[@]}" --report "$report" >/dev/null 2>&1
  # The fate, from the report: its outcome and the warnings not allowed.
  fate=$(python3 - "$report" <<'EOF'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except (OSError, ValueError) as e:
    print("failed", "no report:", e)
    sys.exit()
codes = sorted({w["code"] for w in r["warnings"] if not w["allowed"]})
if r["outcome"] in ("failed", "cancelled"):
    print(r["outcome"], r["reason"])
elif codes:
    print("warned", ", ".join(codes))
else:
    print("ok")
EOF
)
  case "$fate" in
    ok) echo "ok $base"; ok=$((ok + 1)) ;;
    warned\ *) echo "warned $base: ${fate#warned }"; warned=$((warned + 1)) ;;
    *) echo "${fate%% *} $base: ${fate#* }"; failed=$((failed + 1)) ;;
  esac
done
echo "$ok ok, $warned warned, $failed failed"
[ "$failed" -eq 0 ]

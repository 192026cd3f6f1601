#!/usr/bin/env bash
# Live sync benchmark: a document of 1,000 objects, one of them a mesh of
# 1,000,000 quadrangles, rendered into a renderer double; then one small
# object's points are edited RUNS times (default 5). For each edit: the host
# program's reload of the changed file, the time from the change message to
# the renderer double having taken the Update, and the bytes the Update
# carried against the full scene of the Render.
#
#   scripts/bench_live_sync.sh [RUNS] [QUADS_PER_SIDE]     (default 5, 1000)
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
side=${2:-1000}
[ -x build/plain/bin/c4dhost_run ] || scripts/build.sh plain >/dev/null
work=$(mktemp -d)
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  for f in "$work"/root/Library/Application\ Support/Trevask/instances/*.instance; do
    [ -e "$f" ] && kill "$(basename "$f" .instance)" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
tools/trevask_doubles/make_tree.sh build/plain "$work/root" 9 >/dev/null
mkdir -p "$work/received"
export TREVASK_DOUBLE_RECEIVED_DIR="$work/received"

make_document() { # $1: the edit number, which moves one small triangle's corner
  python3 - "$work/doc.json" "$side" "$1" <<'PY'
import sys
path, side, edit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out = ['{"version": 1, "objects": [']
n = side + 1
pts = ",".join("[%d,0,%d]" % (i % n, i // n) for i in range(n * n))
polys = ",".join("[%d,%d,%d,%d]" % (y * n + x, y * n + x + 1, (y + 1) * n + x + 1, (y + 1) * n + x)
                 for y in range(side) for x in range(side))
out.append('{"type": "polygon", "name": "Grid", "points": [%s], "polygons": [%s]}' % (pts, polys))
for i in range(999):
    x = 10 + edit if i == 0 else 10
    out.append(',{"type": "polygon", "name": "Small%d", "position": [%d, 5, 0], '
               '"points": [[0,0,0],[%d,0,0],[0,10,0]], "polygons": [[0,1,2]]}' % (i, i * 20, x))
out.append(']}')
tmp = path + ".saving"
open(tmp, "w").write("".join(out))
import os
os.replace(tmp, path)
PY
}

received_count() { find "$work/received" -name '*.vdx' | wc -l; }
wait_for() { # $1: count
  for _ in $(seq 1 600); do
    [ "$(received_count)" -ge "$1" ] && return 0
    sleep 0.05
  done
  echo "bench_live_sync: the renderer double did not receive scene $1" >&2
  exit 1
}

echo "cores $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
make_document 0
echo "document: $(du -m "$work/doc.json" | cut -f1) MB, 1,000 objects, $((side * side)) quadrangles in one"
build/plain/bin/c4dhost_run --no-progress --times --install-root "$work/root" --command Render \
  --watch --watch-reloads "$runs" "$work/doc.json" > "$work/out.log" 2> "$work/err.log" &
host_pid=$!
wait_for 1
full=$(stat -c %s "$(ls "$work"/received/*-1.vdx)")
for i in $(seq 1 "$runs"); do
  make_document "$i"
  wait_for $((i + 1))
done
wait "$host_pid" || true
host_pid=""
sizes=()
for f in $(ls "$work"/received/*.vdx | sort -t- -k2 -n); do
  sizes+=("$(stat -c %s "$f")")
done
python3 - "$work/err.log" "$full" "${sizes[@]:1}" <<'PY'
import re, statistics, sys
full = int(sys.argv[2]); updates = [int(x) for x in sys.argv[3:]]
reload, message = [], []
for line in open(sys.argv[1]):
    m = re.search(r"times: reload ([0-9.]+) s, change message ([0-9.]+) s", line)
    if m:
        reload.append(float(m.group(1))); message.append(float(m.group(2)))
def fig(v, unit=" s", scale=1):
    return "median %.4g%s (min %.4g, max %.4g)" % (statistics.median(v) * scale, unit,
                                                   min(v) * scale, max(v) * scale)
print("edits: %d" % len(message))
print("reload of the changed document: " + fig(reload))
print("change message to the renderer having the Update: " + fig(message, " ms", 1000))
ratio = [u / full for u in updates]
print("bytes: full scene %d, Update %s; Update / full %s" % (full, fig(updates, " B"), fig(ratio, "")))
print("target: change message to renderer at most 200 ms: %s; Update at most 1 %% of full: %s" % (
    "met" if statistics.median(message) <= 0.2 else "missed",
    "met" if statistics.median(ratio) <= 0.01 else "missed"))
PY

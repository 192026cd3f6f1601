#!/usr/bin/env bash
# Animation benchmark: a document of 200 objects with nine tracks of 1,000
# keys each (bench/animation_scene.py), exported by the host program in fresh
# processes; the export step (--times) is what number formatting costs most
# in. With --baseline, the same document is exported by another build's host
# program in the same runs, interleaved, and the outputs must be byte for
# byte the same; the ratio is the median of the runs' own ratios.
#
#   scripts/bench_animation.sh [--build DIR] [--baseline DIR] [--runs N]
#                              [--objects N] [--keys N] [--work DIR]
#
# DIR is a build folder (or any folder with bin/c4dhost_run and the plugin
# beside it in lib/), for instance one made from an earlier commit.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/plain
baseline=""
runs=7
objects=200
keys=1000
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --objects) objects=$2; shift 2 ;;
    --keys) keys=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;;
    *) echo "bench_animation: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for dir in "$build" $baseline; do
  [ -x "$dir/bin/c4dhost_run" ] || { echo "bench_animation: $dir/bin/c4dhost_run is missing" >&2; exit 2; }
done
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/bench-animation.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
echo "bench_animation: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs" >&2
python3 bench/animation_scene.py "$work/animation.json" "$objects" "$keys"

# step NAME DIR RUN: one export; appends "NAME RUN seconds".
step() {
  "$2/bin/c4dhost_run" "$work/animation.json" --command Export --output "$work/$1.vdx" \
    --no-progress --times >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
  echo "$1 $3 $(sed -n 's/.*Export \([0-9.]*\) s.*/\1/p' "$work/err.txt")" >>"$work/results.txt"
}
: >"$work/results.txt"
for ((r = 1; r <= runs; r++)); do
  step ours "$build" $r
  [ -n "$baseline" ] && step baseline "$baseline" $r
done
if [ -n "$baseline" ] && ! cmp -s "$work/ours.vdx" "$work/baseline.vdx"; then
  echo "bench_animation: the two builds wrote different scenes" >&2
  exit 1
fi
python3 - "$work/results.txt" "$(stat -c %s "$work/ours.vdx")" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import statistics, sys
t = {}
for line in open(sys.argv[1]):
    name, run, s = line.split()
    t.setdefault(name, {})[int(run)] = float(s)
def show(v):
    return "%.3f (%.3f to %.3f)" % (statistics.median(v), min(v), max(v))
print("scene of %.1f MB; load average at the end %s" % (int(sys.argv[2]) / 1e6, sys.argv[3]))
print("export step, this build: %s s" % show(list(t["ours"].values())))
if "baseline" in t:
    print("export step, baseline:   %s s" % show(list(t["baseline"].values())))
    r = [t["ours"][k] / t["baseline"][k] for k in t["ours"] if k in t["baseline"]]
    print("ratio this build / baseline: %s (target: at most 0.6)" % show(r))
EOF

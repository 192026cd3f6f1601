#!/usr/bin/env bash
# The asset import's load against the asset library's own read of the same
# file: binary PLY grids made by plygen, each load a fresh process, the
# three kinds interleaved, caches of the input warm (the file is read once
# before), medians with min and max.
#   tools/assets/bench_load.sh [BUILD] [RUNS] [QUADS...]
#   (default build/plain, 7 runs, 1000000 and 4000000 quadrangles)
case "${1:-}" in -h | --help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;; esac
set -euo pipefail
build=${1:-build/plain}
runs=${2:-7}
shift 2 || shift $# || true
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000000 4000000)
bin=$build/bin
for tool in assetload plygen; do
  [ -x "$bin/$tool" ] || { echo "bench_load.sh: $bin/$tool is missing (build first)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
stats() { # median min max of the numbers on stdin
  sort -g | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%.3f %.3f %.3f\n", m, v[1], v[NR]}'
}
echo "| quadrangles | library read | import (reading process) | ratio | import in one process | ratio |"
echo "|---|---|---|---|---|---|"
for quads in "${sizes[@]}"; do
  model=$work/grid_$quads.ply
  "$bin/plygen" "$quads" "$model" >/dev/null
  cat "$model" >/dev/null
  : >"$work/library" ; : >"$work/import" ; : >"$work/here"
  for ((i = 0; i < runs; i++)); do
    for kind in library import here; do
      "$bin/assetload" "$kind" "$model" | awk '$1 == "seconds" {print $2}' >>"$work/$kind"
    done
  done
  read -r lm ll lh < <(stats <"$work/library")
  read -r im il ih < <(stats <"$work/import")
  read -r hm hl hh < <(stats <"$work/here")
  printf "| %s | %s s (%s to %s) | %s s (%s to %s) | %.2f | %s s (%s to %s) | %.2f |\n" \
    "$quads" "$lm" "$ll" "$lh" "$im" "$il" "$ih" "$(awk -v a="$im" -v b="$lm" 'BEGIN {print a / b}')" \
    "$hm" "$hl" "$hh" "$(awk -v a="$hm" -v b="$lm" 'BEGIN {print a / b}')"
done
echo "Medians of $runs interleaved runs (min to max), each a fresh process."

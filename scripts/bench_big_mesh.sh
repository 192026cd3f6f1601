#!/usr/bin/env bash
# Big-mesh benchmark, as a user runs it: binary PLY grids of 1,000,000,
# 4,000,000 and 8,000,000 quadrangles with texture coordinates and normals,
# each measured in fresh processes, interleaved run by run (and the sizes
# take turns within each run):
#   - ours: the host program importing the PLY and exporting it with the
#     plugin to .vdx (c4dhost_run --times gives the load and the export step);
#   - peer: a plain C program writing the same number of bytes from memory in
#     1 MiB pieces, then fsync (bench/write_peer.c), against the export step;
#   - the asset library's own exporters (the assimp command) on the same
#     input, import included as on our side: binary PLY and binary glTF,
#     and with --obj also OBJ (minutes at 8,000,000).
# Every output stays in place from one run to the next, so each export
# replaces an earlier file as a user's second export does (our export then
# syncs its temporary file before the rename, as the peer syncs); before each
# run the page cache of every earlier output is dropped (written back, then
# posix_fadvise DONTNEED), so that no run finds another's bytes in memory or
# pays for another's write-back. --drop-all-caches drops the whole page cache
# instead (root only; the input is then read from the disk too). Medians with
# min and max of --runs runs; ratios are medians of the runs' own ratios.
#
#   scripts/bench_big_mesh.sh [--build DIR] [--runs N] [--sizes "1000000 4000000 8000000"]
#                             [--work DIR] [--obj] [--no-exporters] [--drop-all-caches]
#                             [--baseline DIR] [--doc FILE [--write-docs]]
#
# --baseline DIR runs the host program of another build (DIR, a build folder
# like build/plain) right after ours in every run, on the same input, checks
# that both wrote the same bytes, and reports ours against it: the whole
# run and the export step, medians of the runs' own ratios. --no-exporters
# leaves out the asset library's exporters.
#
# --doc writes the results into the marked section of that file; a file the
# repository tracks (docs/performance.md) only with --write-docs. Peak
# memory is the largest resident set of our process and its children
# (/usr/bin/time); the in-memory host document's size is that of its
# bulk arrays: points 24 bytes each, and per quadrangle 16 bytes of corners,
# 48 of corner normals and 48 of UVW corners.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/plain
runs=5
sizes="1000000 4000000 8000000"
work=""
obj=0
exporters=1
baseline=""
dropall=0
doc=""
write_docs=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --obj) obj=1; shift ;;
    --no-exporters) exporters=0; shift ;;
    --baseline) baseline=$2; shift 2 ;;
    --drop-all-caches) dropall=1; shift ;;
    --doc) doc=$2; shift 2 ;;
    --write-docs) write_docs=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench_big_mesh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$doc" ] && [ "$write_docs" = 0 ] && python3 scripts/tracked_files.py "$doc" | grep -q '^tracked '; then
  echo "bench_big_mesh: --doc $doc: the repository tracks this file; add --write-docs to rewrite it, or name another file" >&2
  exit 2
fi

host=$build/bin/c4dhost_run
gen=$build/bin/plygen
peer=$build/bin/write_peer
for tool in "$host" "$gen" "$peer"; do
  [ -x "$tool" ] || { echo "bench_big_mesh: $tool is missing (build the targets c4dhost_run, plygen and write_peer)" >&2; exit 2; }
done
if [ -n "$baseline" ]; then
  basehost=$baseline/bin/c4dhost_run
  [ -x "$basehost" ] || { echo "bench_big_mesh: $basehost is missing (build c4dhost_run in the baseline)" >&2; exit 2; }
fi
[ $exporters = 0 ] || command -v assimp >/dev/null || { echo "bench_big_mesh: the assimp command (assimp-utils) is missing" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench_big_mesh: /usr/bin/time is missing" >&2; exit 2; }
if [ $dropall = 1 ] && ! [ -w /proc/sys/vm/drop_caches ]; then
  echo "bench_big_mesh: --drop-all-caches needs root (/proc/sys/vm/drop_caches is not writable)" >&2
  exit 2
fi

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/bench-big-mesh.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

machine() {
  echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
echo "bench_big_mesh: $(machine), $runs runs" >&2
echo "machine_start $(nproc) $(cut -d' ' -f1-3 /proc/loadavg)" >"$work/results.txt"

# Writes back and drops from the page cache every earlier output.
drop_caches() {
  sync
  if [ $dropall = 1 ]; then
    echo 1 >/proc/sys/vm/drop_caches
    return
  fi
  python3 - "$work" <<'EOF'
import os, sys
for name in os.listdir(sys.argv[1]):
    if name.startswith(("out_", "peer_")):
        fd = os.open(os.path.join(sys.argv[1], name), os.O_RDONLY)
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
EOF
}

# time_run NAME COMMAND...: one measurement in a fresh process; appends
# "NAME run wall maxrssKB [load export | seconds]" to the results.
time_run() {
  local name=$1 run=$2
  shift 2
  drop_caches
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "bench_big_mesh: $name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  local extra
  extra=$(sed -n 's/.*times: load \([0-9.]*\) s, Export \([0-9.]*\) s.*/\1 \2/p' "$work/err.txt")
  [ -n "$extra" ] || extra=$(sed -n 's/^write_peer: \([0-9.]*\) s$/\1/p' "$work/out.txt")
  [ "$run" = 0 ] || echo "$name $run $(tail -1 "$work/time.txt") $extra" >>"$work/results.txt"
}

for n in $sizes; do
  "$gen" "$n" "$work/quads_$n.ply" >/dev/null
done
# The sizes take turns within each run, as ours and the peers do within each
# size, so that a change in the disk's pace during the script weighs on every
# size alike. Run 0 is not counted: it makes the earlier outputs the counted
# runs replace.
for ((r = 0; r <= runs; r++)); do
  for n in $sizes; do
    ply=$work/quads_$n.ply
    echo "size $n, run $r of $runs$([ $r = 0 ] && echo ' (not counted)')" >&2
    time_run "ours_$n" $r "$host" "$ply" --command Export --output "$work/out_$n.vdx" --no-progress --times
    bytes=$(stat -c %s "$work/out_$n.vdx")
    if [ -n "$baseline" ]; then
      time_run "base_$n" $r "$basehost" "$ply" --command Export --output "$work/out_base_$n.vdx" --no-progress --times
      cmp -s "$work/out_$n.vdx" "$work/out_base_$n.vdx" || {
        echo "bench_big_mesh: the baseline wrote other bytes than ours at $n quadrangles" >&2
        exit 1
      }
    fi
    time_run "peer_$n" $r "$peer" "$work/peer_$n.bin" "$bytes"
    if [ $exporters = 1 ]; then
      time_run "plyb_$n" $r assimp export "$ply" "$work/out_$n.ply" -fplyb
      time_run "glb2_$n" $r assimp export "$ply" "$work/out_$n.glb" -fglb2
      [ $obj = 1 ] && time_run "obj_$n" $r assimp export "$ply" "$work/out_$n.obj" -fobj
    fi
  done
done
for n in $sizes; do
  echo "size_$n 0 $(stat -c %s "$work/out_$n.vdx")" >>"$work/results.txt"
  echo "input_$n 0 $(stat -c %s "$work/quads_$n.ply")" >>"$work/results.txt"
done
rm -f "$work"/out_* "$work"/peer_* "$work"/quads_*.ply
echo "machine_end $(nproc) $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/results.txt"

python3 - "$work/results.txt" "$sizes" "$runs" "$doc" "$baseline" <<'EOF'
import math, os, statistics, sys
path, sizes, runs, doc, baseline = sys.argv[1], sys.argv[2].split(), int(sys.argv[3]), sys.argv[4], sys.argv[5]
rows, machine = {}, {}
for line in open(path):
    p = line.split()
    if p[0].startswith("machine_"):
        machine[p[0]] = (p[1], " ".join(p[2:]))
        continue
    rows.setdefault(p[0], {})[int(p[1])] = [float(x) for x in p[2:]]
def col(name, i):
    return {r: v[i] for r, v in rows.get(name, {}).items() if len(v) > i}
def stats(values):
    v = list(values)
    return (statistics.median(v), min(v), max(v)) if v else None
def ratios(a, b):
    return [a[r] / b[r] for r in a if r in b and b[r] > 0]
def sec(s):
    return "-" if s is None else "%.3f s (%.3f to %.3f)" % s
def num(s, fmt="%.2f"):
    return "-" if s is None else (fmt + " (" + fmt + " to " + fmt + ")") % s

out = ["| quadrangles | ours, whole run | load | export step | plain write + fsync | export step / plain write | binary PLY | ours / binary PLY | glb2 | ours / glb2 | OBJ | ours / OBJ | peak memory / host document |",
       "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
verdicts, perbyte, peerbyte = [], {}, {}
for n in sizes:
    side = round(math.sqrt(float(n)))
    quads, points = side * side, (side + 1) ** 2
    docbytes = points * 24 + quads * (16 + 48 + 48)
    whole, load, step = col("ours_" + n, 0), col("ours_" + n, 2), col("ours_" + n, 3)
    peak = col("ours_" + n, 1)
    peer = col("peer_" + n, 2)
    nbytes = rows["size_" + n][0][0]
    perbyte[n] = stats(v / nbytes for v in step.values())
    peerbyte[n] = stats(v / nbytes for v in peer.values())
    cells = ["{:,}".format(quads), sec(stats(whole.values())), sec(stats(load.values())),
             sec(stats(step.values())), sec(stats(peer.values()))]
    r = stats(ratios(step, peer))
    cells.append(num(r))
    verdicts.append(("export step / plain write", n, r, 1.5))
    for fmt, limit in (("plyb", 0.9), ("glb2", 1.0), ("obj", 1.0)):
        other = col(fmt + "_" + n, 0)
        if not other:
            cells += ["-", "-"]
            continue
        r = stats(ratios(whole, other))
        cells += [sec(stats(other.values())), num(r)]
        verdicts.append(("ours / " + {"plyb": "binary PLY", "glb2": "glb2", "obj": "OBJ"}[fmt], n, r, limit))
    pk = stats(v * 1024 / docbytes for v in peak.values())
    cells.append("%.0f MB / %.0f MB = %.2f" % (statistics.median(peak.values()) * 1024 / 1e6, docbytes / 1e6, pk[0]))
    verdicts.append(("peak memory / host document", n, pk, 2.0))
    out.append("| " + " | ".join(cells) + " |")
size_line = "; ".join("%s quadrangles: .vdx of %.0f MB from a PLY of %.0f MB" % (
    "{:,}".format(int(n)), rows["size_" + n][0][0] / 1e6, rows["input_" + n][0][0] / 1e6) for n in sizes)
ms, me = machine.get("machine_start", ("?", "?")), machine.get("machine_end", ("?", "?"))
out.append("")
out.append("Medians (min to max) of %d interleaved runs in fresh processes; %s. Machine: %s cores, load average %s at the start, %s at the end." % (
    runs, size_line, ms[0], ms[1], me[1]))
out.append("")
out.append("| target | measured (median, min to max) | met |")
out.append("|---|---|---|")
for what, n, value, limit in verdicts:
    out.append("| %s, %s quadrangles: at most %.1f | %s | %s |" % (
        what, "{:,}".format(int(n)), limit, num(value), "yes" if value[0] <= limit else "no"))
if len(perbyte) > 1:
    # Scaling: how much our time per byte spreads across the sizes, against
    # how much the plain write's own spreads in the same runs.
    ours = [perbyte[n][0] for n in sizes]
    plain = [peerbyte[n][0] for n in sizes]
    spread, peer_spread = max(ours) / min(ours), max(plain) / min(plain)
    out.append("| export step's spread per byte over the plain write's, %s: at most 1.15 | %.2f (ours %.2f: %s ns; plain write %.2f: %s ns) | %s |" % (
        " to ".join("{:,}".format(int(n)) for n in (sizes[0], sizes[-1])), spread / peer_spread,
        spread, ", ".join("%.2f" % (1e9 * m) for m in ours), peer_spread,
        ", ".join("%.2f" % (1e9 * m) for m in plain), "yes" if spread / peer_spread <= 1.15 else "no"))
if baseline:
    out.append("")
    out.append("| quadrangles | ours, whole run | baseline, whole run | ours / baseline | ours, export step | baseline, export step | ours / baseline |")
    out.append("|---|---|---|---|---|---|---|")
    for n in sizes:
        ow, bw = col("ours_" + n, 0), col("base_" + n, 0)
        oe, be = col("ours_" + n, 3), col("base_" + n, 3)
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            "{:,}".format(int(n)), sec(stats(ow.values())), sec(stats(bw.values())), num(stats(ratios(ow, bw))),
            sec(stats(oe.values())), sec(stats(be.values())), num(stats(ratios(oe, be)))))
    out.append("")
    out.append("Baseline: the build in %s, run right after ours in every run; both wrote the same bytes." % baseline)
table = "\n".join(out) + "\n"
print(table)
def put(file, begin, end):
    text = open(file, encoding="utf-8").read() if os.path.exists(file) else ""
    block = begin + "\n" + table + end
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + ("\n\n" if text else "") + block + "\n"
    open(file, "w", encoding="utf-8").write(text)
for f in (doc,):
    if f:
        put(f, "<!-- big mesh benchmark begin -->", "<!-- big mesh benchmark end -->")
EOF

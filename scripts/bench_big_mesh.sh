#!/usr/bin/env bash
# Big-mesh benchmark: binary PLY grids of 1,000,000 and 4,000,000 quadrangles
# with texture coordinates and normals, exported
#   - by our host program and the plugin to .vdx (import included),
#   - by the asset library's own exporters (the assimp command) to binary
#     glTF, OBJ and binary PLY (import included),
# against a plain copy (dd, 4 MB blocks) of a file of our output's size.
# Every measurement runs --runs times, interleaved; the medians are reported.
# Before each run the previous output is removed and the page cache's dirty
# pages are written out (sync), so that no run pays for another's writes.
#
#   scripts/bench_big_mesh.sh [--build DIR] [--runs N] [--sizes "1000000 4000000"]
#                             [--work DIR] [--no-obj] [--doc FILE] [--readme FILE]
#
# --doc and --readme write the results into the marked sections of those
# files. Peak memory is the largest resident set of the measured process and
# its children (/usr/bin/time); the in-memory host document's size is that of
# its bulk arrays: points 24 bytes each, and per quadrangle 16 bytes of
# corners, 48 of corner normals and 48 of UVW corners.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/plain
runs=3
sizes="1000000 4000000"
work=""
obj=1
doc=""
readme=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-obj) obj=0; shift ;;
    --doc) doc=$2; shift 2 ;;
    --readme) readme=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "bench_big_mesh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

host=$build/bin/c4dhost_run
gen=$build/bin/plygen
for tool in "$host" "$gen"; do
  [ -x "$tool" ] || { echo "bench_big_mesh: $tool is missing (build the targets c4dhost_run and plygen)" >&2; exit 2; }
done
command -v assimp >/dev/null || { echo "bench_big_mesh: the assimp command (assimp-utils) is missing" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench_big_mesh: /usr/bin/time is missing" >&2; exit 2; }

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/bench-big-mesh.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# time_run NAME OUTPUT COMMAND...: one measurement; appends "NAME wall maxrssKB [load export]".
time_run() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  sync
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "bench_big_mesh: $name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  local times
  times=$(sed -n 's/.*times: load \([0-9.]*\) s, Export \([0-9.]*\) s.*/\1 \2/p' "$work/err.txt")
  echo "$name $(tail -1 "$work/time.txt") $times" >>"$work/results.txt"
}

: >"$work/results.txt"
for n in $sizes; do
  ply=$work/quads_$n.ply
  "$gen" "$n" "$ply" >/dev/null
  for ((r = 1; r <= runs; r++)); do
    echo "size $n, run $r of $runs" >&2
    time_run "ours_$n" "$work/out_$n.vdx" "$host" "$ply" --command Export --output "$work/out_$n.vdx" --no-progress --times
    time_run "copy_$n" "$work/copy_$n.vdx" dd if="$work/out_$n.vdx" of="$work/copy_$n.vdx" bs=4M status=none
    time_run "glb2_$n" "$work/out_$n.glb" assimp export "$ply" "$work/out_$n.glb" -fglb2
    [ $obj = 1 ] && time_run "obj_$n" "$work/out_$n.obj" assimp export "$ply" "$work/out_$n.obj" -fobj
    time_run "plyb_$n" "$work/out_$n.ply" assimp export "$ply" "$work/out_$n.ply" -fplyb
  done
  stat -c "size_$n %s" "$work/out_$n.vdx" >>"$work/results.txt"
  stat -c "input_$n %s" "$ply" >>"$work/results.txt"
  rm -f "$work"/out_"$n".* "$work"/copy_"$n".* "$ply"
done

python3 - "$work/results.txt" "$sizes" "$runs" "$doc" "$readme" <<'EOF'
import math, os, statistics, sys
path, sizes, runs, doc, readme = sys.argv[1], sys.argv[2].split(), int(sys.argv[3]), sys.argv[4], sys.argv[5]
rows = {}
for line in open(path):
    p = line.split()
    rows.setdefault(p[0], []).append([float(x) for x in p[1:]])
def med(name, i):
    v = [r[i] for r in rows.get(name, []) if len(r) > i]
    return statistics.median(v) if v else None
out = []
out.append("| quadrangles | our export (import + export) | export step | plain copy (dd) | ratio export step / copy | glb2 | ratio | OBJ | ratio | binary PLY | ratio | peak memory | host document | ratio |")
out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
verdicts = []
for n in sizes:
    side = round(math.sqrt(float(n)))
    quads, points = side * side, (side + 1) ** 2
    docbytes = points * 24 + quads * (16 + 48 + 48)
    ours, load, export = med("ours_" + n, 0), med("ours_" + n, 2), med("ours_" + n, 3)
    peak = med("ours_" + n, 1) * 1024
    copy = med("copy_" + n, 0)
    cells = ["{:,}".format(quads), "%.2f s (load %.2f s)" % (ours, load), "%.2f s" % export,
             "%.2f s" % copy, "%.2f" % (export / copy)]
    verdicts.append((n, "export step / copy", export / copy, 2.0))
    for fmt in ("glb2", "obj", "plyb"):
        t = med(fmt + "_" + n, 0)
        if t is None:
            cells += ["-", "-"]
            continue
        cells += ["%.2f s" % t, "%.2f" % (ours / t)]
        verdicts.append((n, "ours / " + fmt, ours / t, 1.0))
    cells += ["%.0f MB" % (peak / 1e6), "%.0f MB" % (docbytes / 1e6), "%.2f" % (peak / docbytes)]
    verdicts.append((n, "peak / document", peak / docbytes, 2.0))
    out.append("| " + " | ".join(cells) + " |")
size_line = ", ".join("%s quadrangles: .vdx of %.0f MB from a PLY of %.0f MB" % (
    "{:,}".format(int(n)), med("size_" + n, 0) / 1e6, med("input_" + n, 0) / 1e6) for n in sizes)
out.append("")
out.append("Medians of %d runs. %s." % (runs, size_line))
out.append("")
out.append("| target | measured | met |")
out.append("|---|---|---|")
for n, what, value, limit in verdicts:
    out.append("| %s, %s quadrangles: at most %.1f | %.2f | %s |" % (
        what, "{:,}".format(int(n)), limit, value, "yes" if value <= limit else "no"))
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
if doc:
    put(doc, "<!-- big mesh benchmark begin -->", "<!-- big mesh benchmark end -->")
if readme:
    put(readme, "<!-- big mesh benchmark begin -->", "<!-- big mesh benchmark end -->")
EOF

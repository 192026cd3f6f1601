#!/usr/bin/env bash
# Scene-shape benchmark: the export step of documents of several shapes, each
# at two or three sizes, against a plain C program writing as many bytes
# (bench/write_peer.c: 1 MiB pieces with write(2), then fsync), measured in
# fresh processes, interleaved (every size of every shape in each run, ours
# and the peer side by side), with a rest before each process:
#   flat       10,000, 100,000 and 1,000,000 top-level objects of one triangle
#   cubes      1,000 and 10,000 cubes, each with a UVW tag and a material of its own
#   animation  20 and 200 objects with nine tracks of 1,000 keys
#   deep       40 and 400 chains of cubes 256 levels deep (the deepest object
#              tree a document may hold), 10,240 and 102,400 objects
#   mesh       binary PLY grids of 1,000,000 and 8,000,000 quadrangles with
#              normals and texture coordinates, through the asset importer
# Ours is the host program's Export (c4dhost_run --times: the export step;
# the whole run is the process's wall time). Each output stays in place, so
# every counted export replaces an earlier file and syncs it before the
# rename, as the peer syncs; before each process the earlier outputs are
# written back and dropped from the page cache. Run 0 makes those outputs and
# is not counted. For the 1,000,000-object document the JSON library's own
# parse of the file (bench_json_load parse) is timed too.
#
# With --baseline DIR, another build's host program (DIR/bin/c4dhost_run,
# for instance one made from an earlier commit) exports every document in
# the same runs, interleaved; its scenes must be the same byte for byte, and
# the tables add its export step and ours against it.
#
# Printed: per shape and size the export step, the peer, their ratio
# (medians, min to max, of the runs' own ratios), the time per byte, and per
# shape our spread per byte from the smallest to the largest size divided by
# the peer's spread in the same runs; then the targets.
#
#   scripts/bench_scenes.sh [--build DIR] [--runs N] [--rest SECONDS]
#                           [--shapes "flat cubes animation deep mesh"]
#                           [--baseline DIR] [--work DIR] [--write-docs]
#
# --write-docs puts the tables into the marked section of
# docs/performance.md; nothing tracked is written without it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/plain
runs=5
rest=1
shapes="flat cubes animation deep mesh"
work=""
baseline=""
writedocs=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rest) rest=$2; shift 2 ;;
    --shapes) shapes=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --write-docs) writedocs=1; shift ;;
    --baseline) baseline=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"; exit 0 ;;
    *) echo "bench_scenes: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for shape in $shapes; do
  case "$shape" in
    flat|cubes|animation|deep|mesh) ;;
    *) echo "bench_scenes: unknown shape $shape (flat, cubes, animation, deep, mesh)" >&2; exit 2 ;;
  esac
done
for tool in c4dhost_run write_peer plygen bench_json_load; do
  [ -x "$build/bin/$tool" ] || {
    echo "bench_scenes: $build/bin/$tool is missing (build the targets c4dhost_run, write_peer, plygen and bench_json_load)" >&2
    exit 2
  }
done
if [ -n "$baseline" ] && ! [ -x "$baseline/bin/c4dhost_run" ]; then
  echo "bench_scenes: $baseline/bin/c4dhost_run is missing" >&2
  exit 2
fi
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/bench-scenes.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
doc=""
[ $writedocs = 1 ] && doc=docs/performance.md

python3 - "$build" "$runs" "$rest" "$shapes" "$work" "$doc" "$baseline" <<'EOF'
import filecmp, os, statistics, subprocess, sys, time

build, runs, rest, shapes, work, doc, baseline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4].split(), sys.argv[5], sys.argv[6], sys.argv[7]
binary = lambda name: os.path.join(build, "bin", name)
SIZES = {"flat": [10000, 100000, 1000000], "cubes": [1000, 10000], "animation": [20, 200],
         "deep": [40, 400], "mesh": [1000000, 8000000]}
WHAT = {"flat": "objects of one triangle", "cubes": "cubes, a material each",
        "animation": "objects, 9 tracks of 1,000 keys", "deep": "chains 256 deep",
        "mesh": "quadrangles"}

def log(text):
    print("bench_scenes: " + text, file=sys.stderr, flush=True)

def machine():
    return "%d cores, load average %s" % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3]))

start_machine = machine()
log("%s, %d runs" % (start_machine, runs))
items = []  # (shape, size, input)
for shape in shapes:
    for n in SIZES[shape]:
        name = "%s_%d" % (shape, n)
        if shape == "mesh":
            path = os.path.join(work, name + ".ply")
            subprocess.run([binary("plygen"), str(n), path], check=True, stdout=subprocess.DEVNULL)
        else:
            path = os.path.join(work, name + ".json")
            if shape == "animation":
                subprocess.run(["python3", "bench/animation_scene.py", path, str(n), "1000"], check=True)
            elif shape == "deep":
                subprocess.run(["python3", "bench/scene_shapes.py", "deep", path, "256", str(n)], check=True)
            else:
                subprocess.run(["python3", "bench/scene_shapes.py", shape, path, str(n)], check=True)
        items.append((shape, n, path))

def drop_outputs():
    for name in os.listdir(work):
        if name.startswith(("out_", "peer_")):
            fd = os.open(os.path.join(work, name), os.O_RDONLY)
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)

def timed(args):
    """One fresh process after a rest: (wall seconds, its stdout, its stderr)."""
    drop_outputs()
    time.sleep(rest)
    t = time.perf_counter()
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t
    if p.returncode != 0:
        log("%s failed:\n%s" % (" ".join(args), p.stderr))
        sys.exit(1)
    return wall, p.stdout, p.stderr

results = {}  # (name, kind) -> {run: seconds}
sizes = {}
def keep(name, kind, run, seconds):
    if run > 0:
        results.setdefault((name, kind), {})[run] = seconds

for run in range(runs + 1):
    log("run %d of %d%s, %s" % (run, runs, " (not counted)" if run == 0 else "", machine()))
    for shape, n, path in items:
        name = "%s_%d" % (shape, n)
        out = os.path.join(work, "out_" + name + ".vdx")
        wall, _, err = timed([binary("c4dhost_run"), path, "--command", "Export", "--output", out,
                              "--no-progress", "--times"])
        step = float(err.split("Export ")[-1].split(" s")[0])
        keep(name, "whole", run, wall)
        keep(name, "step", run, step)
        sizes[name] = os.stat(out).st_size
        if baseline:
            other = os.path.join(work, "out_base_" + name + ".vdx")
            _, _, err = timed([os.path.join(baseline, "bin", "c4dhost_run"), path, "--command", "Export",
                               "--output", other, "--no-progress", "--times"])
            keep(name, "base", run, float(err.split("Export ")[-1].split(" s")[0]))
            if not filecmp.cmp(out, other, shallow=False):
                log("the baseline wrote another scene for %s" % name)
                sys.exit(1)
        _, said, _ = timed([binary("write_peer"), os.path.join(work, "peer_" + name + ".bin"), str(sizes[name])])
        keep(name, "peer", run, float(said.split()[1]))
        if shape == "flat" and n == 1000000:
            wall, _, _ = timed([binary("bench_json_load"), "parse", path])
            keep(name, "parse", run, wall)
end_machine = machine()

def stats(values):
    v = list(values)
    return (statistics.median(v), min(v), max(v))
def ratios(a, b):
    return [a[r] / b[r] for r in a if r in b and b[r] > 0]
def sec(s):
    return "%.3f s (%.3f to %.3f)" % s
def num(s):
    return "%.2f (%.2f to %.2f)" % s

out = ["| shape | size | scene | export step | write_peer | step / write_peer | ns per byte, ours | ns per byte, write_peer |" + (" baseline's step | ours / baseline |" if baseline else ""),
       "|---|---|---|---|---|---|---|---|" + ("---|---|" if baseline else "")]
targets = []
spreads = []
for shape in shapes:
    names = ["%s_%d" % (shape, n) for n in SIZES[shape]]
    for n, name in zip(SIZES[shape], names):
        step, peer = results[(name, "step")], results[(name, "peer")]
        r = stats(ratios(step, peer))
        out.append("| %s | %s %s | %.1f MB | %s | %s | %s | %.2f | %.2f |" % (
            shape, "{:,}".format(n), WHAT[shape], sizes[name] / 1e6, sec(stats(step.values())),
            sec(stats(peer.values())), num(r), 1e9 * statistics.median(step.values()) / sizes[name],
            1e9 * statistics.median(peer.values()) / sizes[name]))
        if baseline:
            base = results[(name, "base")]
            out[-1] += " %s | %s |" % (sec(stats(base.values())), num(stats(ratios(step, base))))
        if name == names[-1] or shape == "mesh":
            targets.append(("export step / write_peer, %s, %s %s" % (shape, "{:,}".format(n), WHAT[shape]),
                            r, 1.5 if shape == "mesh" else 2.0))
    if len(names) > 1:
        small, large = names[0], names[-1]
        def perbyte(name, kind):
            return {k: v / sizes[name] for k, v in results[(name, kind)].items()}
        ours = ratios(perbyte(large, "step"), perbyte(small, "step"))
        peer = ratios(perbyte(large, "peer"), perbyte(small, "peer"))
        # Per run: our spread over the peer's, from the same run.
        ours_by_run = {r: perbyte(large, "step")[r] / perbyte(small, "step")[r] for r in results[(large, "step")] if r in results[(small, "step")]}
        peer_by_run = {r: perbyte(large, "peer")[r] / perbyte(small, "peer")[r] for r in results[(large, "peer")] if r in results[(small, "peer")]}
        s = stats(ratios(ours_by_run, peer_by_run))
        spreads.append("| %s | %s to %s | %s | %s | %s |" % (
            shape, "{:,}".format(SIZES[shape][0]), "{:,}".format(SIZES[shape][-1]), num(stats(ours)), num(stats(peer)), num(s)))
        targets.append(("spread per byte, ours / write_peer's, %s" % shape, s, 1.15))
if ("flat_1000000", "parse") in results:
    whole, parse, peer = (results[("flat_1000000", k)] for k in ("whole", "parse", "peer"))
    both = {r: parse[r] + peer[r] for r in parse if r in peer}
    r = stats(ratios(whole, both))
    targets.append(("whole run of the 1,000,000-object document / (JSON library's parse + write_peer)", r, 2.0))
    whole_line = "The 1,000,000-object document (%.1f MB of JSON): whole run %s, the JSON library's parse %s, write_peer %s." % (
        os.stat(os.path.join(work, "flat_1000000.json")).st_size / 1e6, sec(stats(whole.values())), sec(stats(parse.values())), sec(stats(peer.values())))
else:
    whole_line = ""

text = "\n".join(out) + "\n\n"
if spreads:
    text += "| shape | sizes | spread per byte, ours | spread per byte, write_peer | ours / write_peer's (per run) |\n|---|---|---|---|---|\n"
    text += "\n".join(spreads) + "\n\n"
if whole_line:
    text += whole_line + "\n\n"
text += "Medians (min to max) of %d interleaved runs in fresh processes, a rest of %g s before each process. Machine: %s at the start, %s at the end.\n\n" % (
    runs, rest, start_machine, end_machine.split(", ", 1)[1])
text += "| target | measured (median, min to max) | met |\n|---|---|---|\n"
for what, value, limit in targets:
    text += "| %s: at most %.2f | %s | %s |\n" % (what, limit, num(value), "yes" if value[0] <= limit else "no")
print(text)
if doc:
    begin, end = "<!-- scene shapes benchmark begin -->", "<!-- scene shapes benchmark end -->"
    body = open(doc, encoding="utf-8").read()
    block = begin + "\n" + text + end
    if begin in body and end in body:
        body = body[:body.index(begin)] + block + body[body.index(end) + len(end):]
    else:
        body = body.rstrip("\n") + "\n\n" + block + "\n"
    open(doc, "w", encoding="utf-8").write(body)
    log("tables written into " + doc)
EOF

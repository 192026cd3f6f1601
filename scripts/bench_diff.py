#!/usr/bin/env python3
"""Times `vdx diff` against `vdx check` of both files, in fresh processes.

Two scenes are made: a binary PLY grid of QUADS quadrangles (tools/assets
plygen) exported twice through the host program and the plugin (the same
document, so the two files are equal), and a document of OBJECTS small
textured cubes, each with a material of its own, exported twice as well.
For each a third file has one edit: a point of the grid moved (one float of
the "vertices" block changed in place), one cube's colour changed. Each run
times, interleaved, `vdx check` of both files and `vdx diff` of the equal
pair and of the edited pair, and takes each process's peak memory
(/usr/bin/time). Medians (min to max) of the runs are printed;
with --write-docs the table between the markers in docs/vdx-tool.md is
replaced.

usage: scripts/bench_diff.py [--build DIR] [--work DIR] [--quads N]
                             [--objects N] [--runs N] [--write-docs]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN = "<!-- diff benchmark begin -->"
END = "<!-- diff benchmark end -->"


def run(argv):
    """Runs a fresh process; its wall time in seconds, peak memory in bytes
    (from /usr/bin/time, whose own small process starts it), exit status
    and standard error."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".time") as peak:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        lines = [l for l in peak.read().split("\n") if l.strip()]
    kb = int(lines[-1]) if lines and lines[-1].strip().isdigit() else 0
    return elapsed, kb * 1024, result.returncode, result.stderr.decode(errors="replace")


def export(host, document, out):
    result = subprocess.run([host, document, "--command", "Export", "--output", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.exit("bench_diff: the export of %s failed: %s" % (document, result.stderr.decode()))


def move_a_point(src, dst):
    """Copies src to dst with the y of the 1000th vertex moved by 1."""
    shutil.copyfile(src, dst)
    with open(dst, "r+b") as f:
        head = f.read(1 << 20)
        while True:
            at = head.find(b'"vertices" [ \x01\x02\x03c')
            if at >= 0:
                break
            more = f.read(1 << 20)
            if not more:
                sys.exit("bench_diff: no binary vertices block in " + dst)
            head += more
        data = at + len(b'"vertices" [ ') + 8
        place = data + 12 * 1000 + 4
        f.seek(place)
        (y,) = struct.unpack("<f", f.read(4))
        f.seek(place)
        f.write(struct.pack("<f", y + 1.0))


def restamp(src, dst):
    """Copies src to dst with another build time in the banner line (the
    same length), as another build of the plugin would write it."""
    shutil.copyfile(src, dst)
    with open(dst, "r+b") as f:
        head = f.read(4096)
        at = head.find(b"(built ")
        if at < 0:
            sys.exit("bench_diff: no banner time stamp in " + dst)
        f.seek(at)
        f.write(b"(built Sat Jan  2 09:00:00 2027)")


def cubes_document(n, color_of_first):
    objects = []
    materials = []
    for i in range(n):
        color = color_of_first if i == 0 else [((i * 7) % 10) / 10, ((i * 3) % 10) / 10, 0.5]
        materials.append({"type": "standard", "name": "M%d" % i, "channels": {"color": True},
                          "params": {"color": color, "color_shader": "/materials/%d/shaders/0" % i},
                          "shaders": [{"type": "bitmap", "name": "T%d" % i,
                                       "params": {"file": "/textures/t%d.png" % i}}]})
        objects.append({"type": "polygon", "name": "Cube %d" % i,
                        "position": [(i % 100) * 150, (i // 100) * 150, 0],
                        "points": [[-50, -50, -50], [50, -50, -50], [50, 50, -50], [-50, 50, -50],
                                   [-50, -50, 50], [50, -50, 50], [50, 50, 50], [-50, 50, 50]],
                        "polygons": [[0, 1, 2, 3], [5, 4, 7, 6], [4, 0, 3, 7], [1, 5, 6, 2],
                                     [3, 2, 6, 7], [4, 5, 1, 0]],
                        "tags": [{"type": "texture", "material": "M%d" % i}]})
    return {"version": 1, "name": "cubes.c4d", "materials": materials, "objects": objects}


def summary(values, unit="s", digits=3):
    med = statistics.median(values)
    fmt = "%%.%df" % digits
    return (fmt + " %s (" + fmt + " to " + fmt + ")") % (med, unit, min(values), max(values))


def ratio_summary(values):
    return "%.2f (%.2f to %.2f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "plain"))
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "vdx-diff-bench"))
    parser.add_argument("--quads", type=int, default=8000000)
    parser.add_argument("--objects", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--write-docs", action="store_true",
                        help="replace the table in docs/vdx-tool.md")
    args = parser.parse_args()

    vdx = os.path.join(args.build, "bin", "vdx")
    host = os.path.join(args.build, "bin", "c4dhost_run")
    plygen = os.path.join(args.build, "bin", "plygen")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("bench_diff: /usr/bin/time is missing (Debian package time)")
    for tool in (vdx, host, plygen):
        if not os.access(tool, os.X_OK):
            sys.exit("bench_diff: %s is missing (build the targets vdx, c4dhost_run and plygen)" % tool)
    os.makedirs(args.work, exist_ok=True)
    w = lambda name: os.path.join(args.work, name)

    print("making the scenes in %s" % args.work, file=sys.stderr)
    subprocess.run([plygen, str(args.quads), w("grid.ply")], check=True, stdout=subprocess.DEVNULL)
    export(host, w("grid.ply"), w("grid_a.vdx"))
    export(host, w("grid.ply"), w("grid_b.vdx"))
    move_a_point(w("grid_b.vdx"), w("grid_moved.vdx"))
    restamp(w("grid_b.vdx"), w("grid_stamped.vdx"))
    os.remove(w("grid.ply"))
    for name, color in (("cubes_a", [1, 0, 0]), ("cubes_b", [1, 0, 0]), ("cubes_edit", [0, 0, 1])):
        folder = w(name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "cubes.json"), "w") as f:
            json.dump(cubes_document(args.objects, color), f)
        export(host, os.path.join(folder, "cubes.json"), w(name + ".vdx"))
        shutil.rmtree(folder)
    restamp(w("cubes_b.vdx"), w("cubes_stamped.vdx"))

    sets = [("grid", "grid_a.vdx", "grid_b.vdx", "grid_stamped.vdx", "grid_moved.vdx", "a point moved"),
            ("cubes", "cubes_a.vdx", "cubes_b.vdx", "cubes_stamped.vdx", "cubes_edit.vdx",
             "one material's colour")]
    kinds = ("same", "equal", "edit")
    results = {name: {key: [] for key in ["check", "check_mem"] + [k + suffix for k in kinds
                                                                    for suffix in ("", "_ratio", "_mem")]}
               for name, *_ in sets}
    for r in range(args.runs):
        for name, a, b, stamped, edit, _ in sets:
            t_a, m_a, s_a, e_a = run([vdx, "check", w(a)])
            t_b, m_b, s_b, e_b = run([vdx, "check", w(b)])
            runs = {"same": (run([vdx, "diff", w(a), w(b)]), 0),
                    "equal": (run([vdx, "diff", "--ignore", "#print", w(a), w(stamped)]), 0),
                    "edit": (run([vdx, "diff", w(a), w(edit)]), 1)}
            if s_a or s_b or any(one[2] != want for one, want in runs.values()):
                sys.exit("bench_diff: unexpected exit status: %s%s%s" % (
                    e_a, e_b, "".join(one[3] for one, _ in runs.values())))
            res = results[name]
            res["check"].append(t_a + t_b)
            res["check_mem"].append(max(m_a, m_b))
            for k, (one, _) in runs.items():
                res[k].append(one[0])
                res[k + "_ratio"].append(one[0] / (t_a + t_b))
                res[k + "_mem"].append(one[1])
        print("run %d of %d done" % (r + 1, args.runs), file=sys.stderr)

    with open(w("empty.vdx"), "w") as f:
        f.write("version 9\n")
    base = statistics.median([run([vdx, "diff", w("empty.vdx"), w("empty.vdx")])[1] for _ in range(3)])
    load = os.getloadavg()
    lines = []
    lines.append("| scene | file | `vdx check` of both | diff | time | / check of both | peak memory | / larger file | beyond the process's own %.0f MB, / larger file |" % (base / 1e6))
    lines.append("|---|---|---|---|---|---|---|---|---|")
    labels = {"same": "the same bytes (two exports)", "equal": "equal, banner time stamp differs (`--ignore '#print'`)"}
    for name, a, b, stamped, edit, what in sets:
        res = results[name]
        size = max(os.path.getsize(w(f)) for f in (a, b, stamped, edit))
        title = ("grid of %s quadrangles" % format(args.quads, ",") if name == "grid"
                 else "%s textured cubes" % format(args.objects, ","))
        for k in kinds:
            peak = statistics.median(res[k + "_mem"])
            lines.append("| %s | %.0f MB | %s | %s | %s | %s | %.0f MB | %.3f | %.3f |" % (
                title, size / 1e6, summary(res["check"]), labels.get(k, what), summary(res[k]),
                ratio_summary(res[k + "_ratio"]), peak / 1e6, peak / size, (peak - base) / size))
        lines.append("| %s | | | `vdx check` (for comparison) | | | %.0f MB | %.3f | |" % (
            title, statistics.median(res["check_mem"]) / 1e6, statistics.median(res["check_mem"]) / size))
    lines.append("")
    lines.append("Medians (min to max) of %d interleaved runs in fresh processes, files in the page cache, %s; "
                 "machine: %d cores, load average %.2f %.2f %.2f at the end."
                 % (args.runs, time.strftime("%Y-%m-%d", time.gmtime()), os.cpu_count(), *load))
    table = "\n".join(lines)
    print(table)
    if args.write_docs:
        path = os.path.join(ROOT, "docs", "vdx-tool.md")
        with open(path) as f:
            text = f.read()
        if BEGIN not in text or END not in text:
            sys.exit("bench_diff: the markers are missing in " + path)
        text = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), BEGIN + "\n" + table + "\n" + END,
                      text, flags=re.S)
        with open(path, "w") as f:
            f.write(text)
        print("wrote " + path, file=sys.stderr)


if __name__ == "__main__":
    main()

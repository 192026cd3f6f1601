#!/usr/bin/env python3
"""The preview renderer on a big scene: a 4,000,000-triangle grid (2,000,000
quadrangles from plygen, exported by the host program and the plugin)
rendered by `vdx render` at 960x540 with one sample per pixel.

Every measurement is a fresh process, as a user runs it; the runs of all
thread counts and of the plain read are interleaved, and each figure is the
median of the runs with their minimum and maximum.

  - read: `vdx check` of the scene (the reader parses the whole file), wall
    time of the process;
  - within `vdx render --stats`: read (parse and scene extraction), build
    (world-space vertices and the BVH), trace (camera and shadow rays), and
    render = build + trace, at 1, 2, 4, ... threads up to the cores.

Target: at every core, render takes at most the time of reading the scene.

  scripts/bench_render.py --build build/plain [--quads 2000000] [--runs 5]
                          [--work DIR] [--table FILE]

--table replaces the text between the render benchmark markers in FILE.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from tracked_files import refuse_tracked

BEGIN = "<!-- render benchmark begin -->"
END = "<!-- render benchmark end -->"


def run(cmd):
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("bench_render: %s failed:\n%s" % (" ".join(cmd), done.stderr))
    return wall, done.stdout


def figures(text):
    out = {}
    for key in ("read", "build", "trace", "render"):
        m = re.search(r"^%s ([0-9.]+) s$" % key, text, re.M)
        out[key] = float(m.group(1))
    out["rays"] = float(re.search(r"^rays per second ([0-9.]+)$", text, re.M).group(1))
    out["triangles"] = int(re.search(r"^triangles ([0-9]+)$", text, re.M).group(1))
    return out


def summary(values, unit="s"):
    return "%.3f %s (%.3f to %.3f)" % (statistics.median(values), unit, min(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/plain")
    ap.add_argument("--quads", type=int, default=2000000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work")
    ap.add_argument("--table", help="markdown file whose marked section gets the results")
    ap.add_argument("--write-docs", action="store_true",
                    help="allow --table to rewrite a file the repository tracks (docs/vdx-tool.md)")
    args = ap.parse_args()
    refuse_tracked("bench_render", "--table", args.table, args.write_docs)

    tools = {name: os.path.join(args.build, "bin", name) for name in ("plygen", "c4dhost_run", "vdx")}
    for name, path in tools.items():
        if not os.access(path, os.X_OK):
            sys.exit("bench_render: %s is missing (build the targets plygen, c4dhost_run, vdx)" % path)
    work = args.work or tempfile.mkdtemp(prefix="bench-render.")
    os.makedirs(work, exist_ok=True)
    try:
        ply = os.path.join(work, "grid.ply")
        scene = os.path.join(work, "grid.vdx")
        png = os.path.join(work, "grid.png")
        if not os.path.exists(scene):
            run([tools["plygen"], str(args.quads), ply])
            run([tools["c4dhost_run"], ply, "--command", "Export", "--output", scene, "--no-progress"])
            os.remove(ply)
        cores = os.cpu_count() or 1
        threads = []
        t = 1
        while t < cores:
            threads.append(t)
            t *= 2
        threads.append(cores)

        reads = []
        renders = {t: [] for t in threads}
        for r in range(args.runs):
            print("run %d of %d" % (r + 1, args.runs), file=sys.stderr)
            wall, _ = run([tools["vdx"], "check", scene])
            reads.append(wall)
            for t in threads:
                _, out = run([tools["vdx"], "render", scene, "-o", png, "--size", "960x540",
                              "--samples", "1", "--threads", str(t), "--stats"])
                renders[t].append(figures(out))

        size_mb = os.path.getsize(scene) / 1e6
        triangles = renders[threads[0]][0]["triangles"]
        lines = []
        lines.append("Scene: %s triangles, .vdx of %.0f MB; 960x540, one sample per pixel; "
                     "medians of %d runs (min to max)." % (format(triangles, ","), size_mb, args.runs))
        lines.append("")
        lines.append("| threads | read (in vdx render) | build (BVH) | trace | render (build + trace) | rays per second | render / read |")
        lines.append("|---|---|---|---|---|---|---|")
        for t in threads:
            rs = renders[t]
            ratio = [x["render"] / x["read"] for x in rs]
            lines.append("| %d | %s | %s | %s | %s | %.1f M | %.2f |" % (
                t, summary([x["read"] for x in rs]), summary([x["build"] for x in rs]),
                summary([x["trace"] for x in rs]), summary([x["render"] for x in rs]),
                statistics.median(x["rays"] for x in rs) / 1e6, statistics.median(ratio)))
        lines.append("")
        lines.append("Reading the scene as a user does (`vdx check`, whole process): %s." % summary(reads))
        best = renders[cores]
        render_all = statistics.median(x["render"] for x in best)
        read_check = statistics.median(reads)
        lines.append("")
        lines.append("| target | measured | met |")
        lines.append("|---|---|---|")
        lines.append("| render at %d threads at most the time of reading the scene (`vdx check`) | %.3f s against %.3f s | %s |" % (
            cores, render_all, read_check, "yes" if render_all <= read_check else "no"))
        build1 = statistics.median(x["build"] for x in renders[1])
        trace1 = statistics.median(x["trace"] for x in renders[1])
        lines.append("| build and trace scale with the cores (speed-up at %d threads against 1) | build %.1f x, trace %.1f x | %s |" % (
            cores, build1 / statistics.median(x["build"] for x in best),
            trace1 / statistics.median(x["trace"] for x in best), "see the table"))
        text = "\n".join(lines)
        print(text)
        if args.table:
            with open(args.table) as f:
                doc = f.read()
            if BEGIN not in doc or END not in doc:
                sys.exit("bench_render: %s has no render benchmark markers" % args.table)
            head, rest = doc.split(BEGIN, 1)
            _, tail = rest.split(END, 1)
            with open(args.table, "w") as f:
                f.write(head + BEGIN + "\n" + text + "\n" + END + tail)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

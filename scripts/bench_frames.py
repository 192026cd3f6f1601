#!/usr/bin/env python3
"""Frames benchmark: FRAMES frames of the animated document of CUBES cubes
(bench/frames_scene.py) exported by one host program run with --frames,
against FRAMES separate runs of --frame N (a fresh process, and a load of
the document, per frame), and against the sum of those runs' export steps
(the seconds each spent exporting its frame, from --times): one frame's
export step times FRAMES. Fresh processes, the three measured in every
round, the frames run and the separate runs taking turns to go first;
medians with min and max over the rounds.

    scripts/bench_frames.py [--rounds N] [--frames N] [--cubes N] [--build DIR]
                            [--work DIR] [--write-docs]

Targets: the --frames run (the whole process, its load included) at most
1.1 times the export steps times FRAMES, and well below the separate runs.
The scratch folder (--work, default a new temporary folder) receives the
document and the frames, removed after each measurement; nothing tracked is
written unless --write-docs is given, which replaces the figures between the
frames benchmark markers of docs/performance.md."""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BEGIN, END = "<!-- frames benchmark begin -->", "<!-- frames benchmark end -->"


def run(cmd):
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("bench_frames.py: %s failed (%d): %s" % (cmd[0], done.returncode, done.stderr))
    return seconds, done.stderr


def frames_run(program, doc, out, frames):
    wall, err = run([program, doc, "--command", "Export", "--frames", "0-%d" % (frames - 1),
                     "--output", os.path.join(out, "f.####.vdx"), "--no-progress", "--times"])
    m = re.search(r"load ([0-9.]+) s, Export of \d+ frames ([0-9.]+) s", err)
    if not m:
        sys.exit("bench_frames.py: no times in: " + err)
    return wall, float(m.group(1)), float(m.group(2))


def separate_runs(program, doc, out, frames):
    wall = steps = 0.0
    for f in range(frames):
        seconds, err = run([program, doc, "--command", "Export", "--frame", str(f), "--output",
                            os.path.join(out, "s.####.vdx"), "--no-progress", "--times"])
        m = re.search(r"times: frame -?\d+ ([0-9.]+) s", err)
        if not m:
            sys.exit("bench_frames.py: no frame time in: " + err)
        wall += seconds
        steps += float(m.group(1))
    return wall, steps


def clear(folder):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


def fmt(values, digits=3):
    return "%.*f (%.*f to %.*f)" % (digits, statistics.median(values), digits, min(values),
                                    digits, max(values))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 2)[2])
    p.add_argument("--rounds", type=int, default=3, help="measurements of each (default 3)")
    p.add_argument("--frames", type=int, default=100, help="frames (default 100)")
    p.add_argument("--cubes", type=int, default=10000, help="cubes of the document (default 10000)")
    p.add_argument("--build", default=os.path.join(REPO, "build", "plain"),
                   help="the build folder (default build/plain)")
    p.add_argument("--work", help="scratch folder (default: a new temporary one)")
    p.add_argument("--write-docs", action="store_true",
                   help="write the figures into docs/performance.md")
    a = p.parse_args()
    if a.rounds < 1 or a.frames < 1 or a.cubes < 1:
        sys.exit("bench_frames.py: --rounds, --frames and --cubes need counts of 1 or more")
    program = os.path.join(a.build, "bin", "c4dhost_run")
    if not os.access(program, os.X_OK):
        sys.exit("bench_frames.py: %s: no host program (build it first: scripts/build.sh)" % program)
    work = a.work or tempfile.mkdtemp(prefix="bench_frames_")
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "frames")
    os.makedirs(out, exist_ok=True)
    doc = os.path.join(work, "frames_%d.json" % a.cubes)
    subprocess.run([sys.executable, os.path.join(REPO, "bench", "frames_scene.py"), doc,
                    str(a.cubes)], check=True)
    load_start = os.getloadavg()

    rows = []
    for r in range(a.rounds):
        order = ["frames", "separate"] if r % 2 == 0 else ["separate", "frames"]
        got = {}
        for what in order:
            clear(out)
            got[what] = (frames_run if what == "frames" else separate_runs)(program, doc, out,
                                                                            a.frames)
        clear(out)
        (fwall, fload, fexport), (swall, steps) = got["frames"], got["separate"]
        rows.append({"frames": fwall, "load": fload, "export": fexport, "separate": swall,
                     "steps": steps, "vs_steps": fwall / steps, "vs_separate": fwall / swall,
                     "export_vs_steps": fexport / steps})
        print("round %d: --frames %.3f s (load %.3f s, export %.3f s); %d separate runs %.3f s, "
              "their export steps %.3f s" % (r + 1, fwall, fload, fexport, a.frames, swall, steps),
              file=sys.stderr)
    load_end = os.getloadavg()
    col = lambda k: [row[k] for row in rows]
    size = os.path.getsize(doc) / 1e6
    table = [
        "| measured | seconds, median (min to max) |",
        "|---|---|",
        "| `--frames 0-%d`, the whole process | %s |" % (a.frames - 1, fmt(col("frames"))),
        "| of which the document load | %s |" % fmt(col("load")),
        "| of which the %d frames' export | %s |" % (a.frames, fmt(col("export"))),
        "| %d separate `--frame N` runs, whole processes | %s |" % (a.frames, fmt(col("separate"))),
        "| their export steps added up (one frame's export step times %d) | %s |"
        % (a.frames, fmt(col("steps"))),
        "",
        "| ratio | median (min to max) | target | met |",
        "|---|---|---|---|",
        "| `--frames` run / export steps times %d | %s | at most 1.1 | %s |"
        % (a.frames, fmt(col("vs_steps"), 2),
           "yes" if statistics.median(col("vs_steps")) <= 1.1 else "no"),
        "| `--frames` run / separate runs | %s | well below 1 | %s |"
        % (fmt(col("vs_separate"), 2),
           "yes" if statistics.median(col("vs_separate")) <= 0.5 else "no"),
        "| the frames' export in the run / export steps times %d | %s | | |"
        % (a.frames, fmt(col("export_vs_steps"), 2)),
        "",
        "%d round%s in fresh processes, the two runs taking turns to go first; a document of %d "
        "cubes (%.1f MB, bench/frames_scene.py), frames of %.1f MB. Machine: %d cores, load "
        "average %.2f %.2f %.2f at the start, %.2f %.2f %.2f at the end; %s."
        % (a.rounds, "" if a.rounds == 1 else "s", a.cubes, size, frame_size(program, doc, out), os.cpu_count(), *load_start,
           *load_end, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())),
    ]
    text = "\n".join(table)
    print(text)
    if a.write_docs:
        path = os.path.join(REPO, "docs", "performance.md")
        with open(path) as f:
            doc_text = f.read()
        if BEGIN not in doc_text or END not in doc_text:
            sys.exit("bench_frames.py: docs/performance.md has no frames benchmark markers")
        head, rest = doc_text.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        with open(path, "w") as f:
            f.write(head + BEGIN + "\n" + text + "\n" + END + tail)
        print("bench_frames.py: figures written to docs/performance.md", file=sys.stderr)
    if not a.work:
        shutil.rmtree(work)


def frame_size(program, doc, out):
    clear(out)
    run([program, doc, "--command", "Export", "--frame", "0", "--output",
         os.path.join(out, "one.vdx"), "--no-progress"])
    size = os.path.getsize(os.path.join(out, "one.vdx")) / 1e6
    clear(out)
    return size


if __name__ == "__main__":
    main()

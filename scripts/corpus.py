#!/usr/bin/env python3
"""Exports every model of the asset test corpus through the host program and
the plugin, and checks each result.

Each model either
  - exports a .vdx that the project's reader parses back and whose counts
    (groups, objects, meshes, vertices, triangles, materials, cameras) agree
    with what the asset library's scene gives (assetcount), or
  - is refused with a clear message, leaving no file behind.
A crash, a hang (over the timeout), a file left behind by a refusal, a file
the reader refuses or counts that disagree are failures.

A refusal is checked against a reference that does not share the importer's
read rule: the asset library's own command-line tool reading the file raw
(`assimp info MODEL -r -s`, no post-processing, no validation). A model it
reads with any mesh, light or camera in it, which the importer refuses, is
a failure unless the known differences name it.

The geometry of each export (triangles, world bounding box, world surface
area) is compared with the asset library's own triangulation of the model
(assetcount states the tolerance: box corners within 1e-4 of the box's
diagonal, area within 0.1 %). A model that differs is a failure unless the
known differences of docs/corpus.md name it with a reason.

  scripts/corpus.py --build build/plain [--models DIR] [--subset ci]
                    [--timeout 60] [--memory-mb 4096] [--jobs N]
                    [--table docs/corpus.md]

Exit codes: 0 no failure, 1 failures, 2 usage or missing tools,
77 the corpus is not installed (a skip for the test runner).
"""

import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from tracked_files import refuse_tracked

DEFAULT_MODELS = "/usr/share/assimp/models"
SKIP = 77
KNOWN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "corpus.md")


def known_differences(path):
    """The models docs/corpus.md names as differing, with the reason."""
    begin, end = "<!-- known differences begin -->", "<!-- known differences end -->"
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    if begin not in text or end not in text:
        return {}
    known = {}
    for line in text[text.index(begin):text.index(end)].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[0] not in ("model", "") and not cells[0].startswith("---"):
            known[cells[0].strip("`")] = cells[1]
    return known

# A quick fixed set for continuous integration: the host application's own
# Collada file, cameras, lights, animation, several materials on one object,
# polygons of more than four corners, refusals, units and axes, embedded and
# moved textures, a concave face, keys out of time order and a refusal of a
# model the library reads (a point cloud).
CI_SUBSET = [
    "Collada/Cinema4D.dae",
    "glTF2/cameras/Cameras.gltf",
    "OpenGEX/camera.ogex",
    "3DS/CameraRollAnim.3ds",
    "OBJ/spider.obj",
    "OBJ/regr01.obj",
    "PLY/cube.ply",
    "FBX/box.fbx",
    "invalid/empty.obj",
    "glTF2/RecursiveNodes/RecursiveNodes.gltf",
    "glTF2/BoxTextured-glTF/BoxTextured.gltf",
    "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb",
    "FBX/spider.fbx",
    "FBX/embedded_ascii/box.FBX",
    "OBJ/concave_polygon.obj",
    "LWS/move_y_pre_ofrep_post_osc.lws",
    "PLY/points.ply",
]


def find_tool(build, name):
    path = os.path.join(build, "bin", name)
    return path if os.access(path, os.X_OK) else None


def list_models(root, extensions):
    models = []
    for folder, _dirs, files in os.walk(root):
        for f in files:
            low = f.lower()
            ext = os.path.splitext(low)[1]
            if ext in extensions or low.endswith(".mesh.xml") or "formatdetection" in low:
                models.append(os.path.relpath(os.path.join(folder, f), root))
    return sorted(models)


def limit(memory_mb):
    def apply():
        os.setsid()  # own process group, so that a timeout ends every child
        if memory_mb > 0:
            b = memory_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (b, b))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


# The counting tool runs only the asset library, whose own leaks (on files it
# refuses) a sanitizer build must not count against us.
LIBRARY_ONLY_ENV = dict(os.environ)
LIBRARY_ONLY_ENV["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")


def run(cmd, timeout, memory_mb, env=None):
    """Returns (returncode or None on timeout, stdout, stderr, seconds)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=limit(memory_mb), env=env)
    try:
        out, err = p.communicate(timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        code = None
    return code, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), \
        time.monotonic() - start


def library_reads(tools, model, args):
    """What the asset library's command-line tool reads from the model raw,
    as "meshes 1, faces 164, ...", or None when it reads nothing (a refusal, or
    a scene without meshes, lights and cameras)."""
    code, out, _err, _t = run([tools["assimp"], "info", model, "-r", "-s"], args.timeout,
                              args.memory_mb, LIBRARY_ONLY_ENV)
    if code != 0:
        return None
    counts = {}
    for key in ("Meshes", "Faces", "Lights", "Cameras"):
        m = re.search(r"^%s:\s+(\d+)" % key, out, re.M)
        counts[key] = int(m.group(1)) if m else 0
    if counts["Meshes"] + counts["Lights"] + counts["Cameras"] == 0:
        return None
    return ", ".join("%s %d" % (k.lower(), counts[k]) for k in ("Meshes", "Faces", "Lights",
                                                                 "Cameras"))


def parse_counts(text):
    counts = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[1].isdigit():
            counts[parts[0]] = int(parts[1])
    return counts


def one_line(text, limit_chars=160):
    text = " ".join(text.split())
    return text if len(text) <= limit_chars else text[:limit_chars - 3] + "..."


def check_model(rel, args, tools, work):
    model = os.path.join(args.models, rel)
    outdir = os.path.join(work, re.sub(r"[^A-Za-z0-9._-]", "_", rel))
    os.makedirs(outdir, exist_ok=True)
    out = os.path.join(outdir, "scene.vdx")
    r = {"model": rel, "status": "", "detail": "", "seconds": 0.0, "counts": {},
         "load": None, "export": None}

    # What the asset library makes of the file on its own.
    code, sout, _serr, _t = run([tools["assetcount"], model], args.timeout, args.memory_mb,
                                LIBRARY_ONLY_ENV)
    expected_refusal = None
    if code == 3:
        expected_refusal = sout.strip().removeprefix("refused ").strip()
    elif code != 0:
        r["status"] = "FAIL"
        r["detail"] = "assetcount ended with %s" % ("a timeout" if code is None else code)
        return r

    code, sout, serr, seconds = run(
        [tools["c4dhost_run"], model, "--command", "Export", "--output", out,
         "--no-progress", "--times"], args.timeout, args.memory_mb)
    r["seconds"] = seconds
    m = re.search(r"times: load ([0-9.]+) s, Export ([0-9.]+) s", serr)
    if m:
        r["load"], r["export"] = float(m.group(1)), float(m.group(2))
    left = sorted(os.listdir(outdir))

    if code is None:
        r["status"] = "HANG"
        r["detail"] = "no end within %d s" % args.timeout
        return r
    if code < 0:
        r["status"] = "CRASH"
        r["detail"] = "signal %d: %s" % (-code, one_line(serr))
        return r
    if code != 0:
        reason = one_line(re.sub(r"^c4dhost_run: ", "", serr.strip().splitlines()[-1]
                                 if serr.strip() else "no message"))
        if left:
            r["status"] = "FAIL"
            r["detail"] = "refused but left %s behind: %s" % (", ".join(left), reason)
        elif "cannot import" not in reason or '"%s"' % model not in reason:
            r["status"] = "FAIL"
            r["detail"] = "refusal without the file's name and reason: " + reason
        else:
            r["status"] = "refused"
            r["detail"] = expected_refusal if expected_refusal is not None else \
                reason.split(": ", 1)[-1]
            reads = library_reads(tools, model, args)
            if reads is not None:
                what = "refused although the asset library reads it (assimp info -r: %s): %s" % (
                    reads, r["detail"])
                if rel in args.known:
                    r["status"] = "differs"
                    r["detail"] = "%s (known: %s)" % (what, args.known[rel])
                else:
                    r["status"] = "FAIL"
                    r["detail"] = what
        return r
    if expected_refusal is not None:
        r["status"] = "FAIL"
        r["detail"] = "exported although the asset library refuses it: " + expected_refusal
        return r
    if left not in (["scene.vdx"], ["scene.vdx", "scene_textures"]):
        r["status"] = "FAIL"
        r["detail"] = "the export left %s" % (", ".join(left) or "no file")
        return r

    # The reader parses it back, and the counts agree with the model's.
    code, cout, cerr, _t = run([tools["vdx"], "check", out], args.timeout, 0)
    if code != 0:
        r["status"] = "FAIL"
        r["detail"] = "the reader refuses the export: " + one_line(cout + cerr)
        return r
    code, sout, _serr, _t = run([tools["vdx"], "stats", out], args.timeout, 0)
    r["counts"] = parse_counts(sout)
    code, aout, aerr, _t = run([tools["assetcount"], model, "--vdx", out], args.timeout,
                               args.memory_mb, LIBRARY_ONLY_ENV)
    if code == 0:
        r["status"] = "exported"
    elif code == 5:
        differs = "; ".join(l.removeprefix("geometry ") for l in aout.splitlines()
                            if l.startswith("geometry "))
        if rel in args.known:
            r["status"] = "differs"
            r["detail"] = "%s (known: %s)" % (differs, args.known[rel])
        else:
            r["status"] = "FAIL"
            r["detail"] = "the geometry differs from the asset library's: " + differs
    else:
        r["status"] = "FAIL"
        r["detail"] = one_line("; ".join(l for l in aout.splitlines() if l.startswith(
            ("disagree", "unreadable"))) or aerr or "assetcount ended with %s" % code)
    if not args.keep:
        os.remove(out)
    return r


def markdown(results, args, wall):
    statuses = ["exported", "differs", "refused", "FAIL", "CRASH", "HANG"]
    total = {s: sum(1 for r in results if r["status"] == s) for s in statuses}
    lines = []
    lines.append("| result | models |")
    lines.append("|---|---|")
    for s in statuses:
        lines.append("| %s | %d |" % (s, total[s]))
    lines.append("| all | %d |" % len(results))
    lines.append("")
    lines.append("Run: %d models, timeout %d s each, address space limit %s, %d jobs, "
                 "%.1f s wall time; host program time summed over the exported models: %.2f s." % (
                     len(results), args.timeout,
                     "%d MB" % args.memory_mb if args.memory_mb else "none",
                     args.jobs, wall,
                     sum(r["seconds"] for r in results if r["status"] in ("exported", "differs"))))
    lines.append("")
    reasons = {}
    for r in results:
        if r["status"] == "refused":
            key = r["detail"].replace(os.path.join(args.models, r["model"]), "FILE")
            key = re.sub(r'"[^"]*"', '"…"', key)
            key = re.sub(r"\b0x[0-9a-fA-F]+\b|\b\d+\b", "N", key)
            reasons.setdefault(key, []).append(r["model"])
    if reasons:
        lines.append("Refusals by reason:")
        lines.append("")
        lines.append("| reason | models |")
        lines.append("|---|---|")
        for key, models in sorted(reasons.items(), key=lambda kv: (-len(kv[1]), kv[0])):
            lines.append("| %s | %d |" % (key.replace("|", "\\|"), len(models)))
        lines.append("")
    lines.append("Every model:")
    lines.append("")
    lines.append("| model | result | groups | objects | triangles | materials | cameras | "
                 "animations | time (s) | reason |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        c = r["counts"]
        cell = lambda k: str(c[k]) if k in c else ""
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %s |" % (
            r["model"].replace("|", "\\|"), r["status"], cell("groups"), cell("objects"),
            cell("triangles"), cell("materials"), cell("cameras"), cell("animations"),
            r["seconds"], r["detail"].replace("|", "\\|")))
    return "\n".join(lines) + "\n"


def write_table(path, table):
    begin, end = "<!-- corpus table begin -->", "<!-- corpus table end -->"
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    block = begin + "\n" + table + end
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + ("\n\n" if text else "") + block + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build directory (with bin/)")
    ap.add_argument("--models", default=DEFAULT_MODELS)
    ap.add_argument("--subset", choices=["all", "ci"], default="all")
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--memory-mb", type=int, default=4096,
                    help="address space limit per process; 0 for none")
    ap.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--table", help="markdown file to write the summary table into")
    ap.add_argument("--write-docs", action="store_true",
                    help="allow --table to rewrite a file the repository tracks (docs/corpus.md)")
    ap.add_argument("--keep", action="store_true", help="keep the exported files")
    ap.add_argument("--work", help="folder for the exports (default: a temporary one)")
    ap.add_argument("--known", default=KNOWN,
                    help="markdown file whose known differences may differ (docs/corpus.md)")
    args = ap.parse_args()
    refuse_tracked("corpus", "--table", args.table, args.write_docs)
    args.known = known_differences(args.known)

    if not os.path.isdir(args.models):
        print("corpus: %s is missing; install assimp-testmodels (scripts/install-deps.sh)"
              " - skipped" % args.models)
        return SKIP
    tools = {t: find_tool(args.build, t) for t in ("c4dhost_run", "assetcount", "vdx")}
    tools["assimp"] = shutil.which("assimp")  # the reference for refusals (assimp-utils)
    missing = [t for t, p in tools.items() if not p]
    if missing:
        print("corpus: missing: %s (our programs in %s/bin; assimp from assimp-utils, "
              "scripts/install-deps.sh)" % (", ".join(missing), args.build), file=sys.stderr)
        return 2
    code, sout, _e, _t = run([tools["assetcount"], "--extensions"], 30, 0)
    extensions = set(l.strip().lower() for l in sout.splitlines() if l.strip())
    if args.subset == "ci":
        models = [m for m in CI_SUBSET if os.path.exists(os.path.join(args.models, m))]
        if not models:
            print("corpus: none of the CI models is in %s - skipped" % args.models)
            return SKIP
    else:
        models = list_models(args.models, extensions)

    work = args.work or tempfile.mkdtemp(prefix="corpus-")
    start = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(check_model, m, args, tools, work): m for m in models}
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            results.append(r)
            if r["status"] not in ("exported", "refused", "differs"):
                print("%s %s: %s" % (r["status"], r["model"], r["detail"]), flush=True)
    wall = time.monotonic() - start
    results.sort(key=lambda r: r["model"])
    if not args.work and not args.keep:
        shutil.rmtree(work, ignore_errors=True)

    table = markdown(results, args, wall)
    if args.table:
        write_table(args.table, table)
    bad = [r for r in results if r["status"] in ("FAIL", "CRASH", "HANG")]
    counts = {}
    for r in results:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    print("corpus: %d models: %s; %.1f s" % (
        len(results), ", ".join("%s %d" % kv for kv in sorted(counts.items())), wall))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

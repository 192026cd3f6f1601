#!/usr/bin/env python3
"""A contact sheet of preview pictures: each document or model is exported
by the host program and the plugin, rendered by `vdx render`, and the
pictures are laid out in a grid in one PNG.

  scripts/contact_sheet.py --build build/plain --out docs/contact_sheet.png
                           [--columns 4] [--size 320x180] [--samples 4]
                           [MODEL ...]

Without models it takes the bundled examples and a few models of the asset
test corpus (/usr/share/assimp/models). It prints the tiles in order, left
to right and top to bottom, as a Markdown list. A model that does not export
or render stops the script with the tool's message.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from tracked_files import refuse_tracked

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = "/usr/share/assimp/models"
DEFAULT = [
    os.path.join(ROOT, "examples", "tree.json"),
    os.path.join(ROOT, "examples", "textured_cube.json"),
    os.path.join(ROOT, "examples", "multi_material.json"),
    os.path.join(ROOT, "examples", "hair.json"),
    os.path.join(CORPUS, "Collada", "Cinema4D.dae"),
    os.path.join(CORPUS, "Collada", "duck.dae"),
    os.path.join(CORPUS, "OBJ", "spider.obj"),
    os.path.join(CORPUS, "OBJ", "WusonOBJ.obj"),
    os.path.join(CORPUS, "glTF2", "BoxTextured-glTF", "BoxTextured.gltf"),
    os.path.join(CORPUS, "glTF2", "cameras", "Cameras.gltf"),
    os.path.join(CORPUS, "OBJ", "regr01.obj"),
    os.path.join(CORPUS, "PLY", "cube.ply"),
]


def read_png(path):
    """The pixels of an 8-bit RGB PNG as rows of bytes (what vdx render writes)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("contact_sheet: %s is not a PNG" % path)
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour != 2 or interlace != 0:
                sys.exit("contact_sheet: %s is not 8-bit RGB without interlace" % path)
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride, rows, prev, i = width * 3, [], bytearray(width * 3), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 3] if x >= 3 else 0
            b = prev[x]
            c = prev[x - 3] if x >= 3 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("contact_sheet: %s failed:\n%s" % (" ".join(cmd), done.stderr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "plain"))
    ap.add_argument("--out", required=True)
    ap.add_argument("--write-docs", action="store_true",
                    help="allow --out to replace a file the repository tracks (docs/contact_sheet.png)")
    ap.add_argument("--columns", type=int, default=4)
    ap.add_argument("--size", default="320x180")
    ap.add_argument("--samples", default="4")
    ap.add_argument("models", nargs="*")
    args = ap.parse_args()
    refuse_tracked("contact_sheet", "--out", args.out, args.write_docs)
    host = os.path.join(args.build, "bin", "c4dhost_run")
    vdx = os.path.join(args.build, "bin", "vdx")
    for tool in (host, vdx):
        if not os.access(tool, os.X_OK):
            sys.exit("contact_sheet: %s is missing (build the targets c4dhost_run and vdx)" % tool)
    models = args.models or [m for m in DEFAULT if os.path.exists(m)]
    tw, th = (int(v) for v in args.size.split("x"))
    cols = max(1, min(args.columns, len(models)))
    lines = (len(models) + cols - 1) // cols
    sheet = [bytearray(tw * cols * 3) for _ in range(th * lines)]
    with tempfile.TemporaryDirectory(prefix="contact-sheet.") as work:
        for i, model in enumerate(models):
            scene = os.path.join(work, "%d.vdx" % i)
            png = os.path.join(work, "%d.png" % i)
            run([host, model, "--command", "Export", "--output", scene, "--no-progress"])
            run([vdx, "render", scene, "-o", png, "--size", args.size, "--samples", args.samples])
            _, _, rows = read_png(png)
            ox, oy = (i % cols) * tw * 3, (i // cols) * th
            for y in range(th):
                sheet[oy + y][ox:ox + tw * 3] = rows[y]
            name = os.path.relpath(model, CORPUS) if model.startswith(CORPUS) else os.path.relpath(model, ROOT)
            print("%d. `%s`" % (i + 1, name))
    write_png(args.out, tw * cols, th * lines, sheet)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the documents of the scene-shape benchmark (scripts/bench_scenes.sh).

    bench/scene_shapes.py SHAPE OUT.json [COUNT] [CHAINS]

SHAPE is one of
  flat     COUNT top-level polygon objects of one triangle each (default 10000)
  cubes    COUNT cubes, each with a UVW tag and a material of its own (default 10000)
  deep     CHAINS chains of COUNT cubes, each the child of the one before
           (default 256, the deepest object tree a document may hold, and 1)

The animation shape is bench/animation_scene.py; the big meshes are binary
PLY grids made by plygen."""
import sys


def flat(out, count):
    out.write('{"version":1,"name":"flat.c4d","objects":[\n')
    for i in range(count):
        x, y = i % 1000, i // 1000
        out.write('%s{"type":"polygon","name":"Tri %d","position":[%d,%d,0],'
                  '"points":[[0,0,0],[1,0,0],[0,1,0]],"polygons":[[0,1,2]]}'
                  % ("," if i else "", i, x * 3, y * 3))
    out.write("\n]}\n")


CUBE_POINTS = ('[[-50,-50,-50],[50,-50,-50],[50,50,-50],[-50,50,-50],'
               '[-50,-50,50],[50,-50,50],[50,50,50],[-50,50,50]]')
CUBE_POLYGONS = '[[0,1,2,3],[5,4,7,6],[4,0,3,7],[1,5,6,2],[3,2,6,7],[4,5,1,0]]'
CUBE_UVW = "[" + ",".join(["[[0,0],[1,0],[1,1],[0,1]]"] * 6) + "]"


def cubes(out, count):
    out.write('{"version":1,"name":"cubes.c4d","materials":[\n')
    for i in range(count):
        out.write('%s{"type":"standard","name":"Material %d","channels":{"color":true},'
                  '"params":{"color":[%g,0.5,0.25],"brightness":1}}'
                  % ("," if i else "", i, (i % 10) / 10.0))
    out.write('\n],"objects":[\n')
    for i in range(count):
        out.write('%s{"type":"polygon","name":"Cube %d","position":[%d,0,%d],'
                  '"points":%s,"polygons":%s,"tags":[{"type":"uvw","uvw":%s},'
                  '{"type":"texture","material":"Material %d"}]}'
                  % ("," if i else "", i, (i % 100) * 150, (i // 100) * 150,
                     CUBE_POINTS, CUBE_POLYGONS, CUBE_UVW, i))
    out.write("\n]}\n")


def deep(out, depth, chains):
    out.write('{"version":1,"name":"deep.c4d","objects":[\n')
    for c in range(chains):
        out.write("," if c else "")
        for i in range(depth):
            out.write('{"type":"polygon","name":"Level %d","position":[%d,120,0],'
                      '"rotation":[0,0.1,0],"points":%s,"polygons":%s,"children":['
                      % (i, 150 * c if i == 0 else 0, CUBE_POINTS, CUBE_POLYGONS))
        out.write("]}" * depth)
        out.write("\n")
    out.write("]}\n")


SHAPES = {"flat": (flat, 10000), "cubes": (cubes, 10000), "deep": (deep, 256)}

if len(sys.argv) < 3 or sys.argv[1] not in SHAPES:
    sys.stderr.write(__doc__)
    sys.exit(2)
make, default = SHAPES[sys.argv[1]]
count = int(sys.argv[3]) if len(sys.argv) > 3 else default
with open(sys.argv[2], "w") as f:
    if make is deep:
        deep(f, count, int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    else:
        make(f, count)

#!/usr/bin/env python3
"""Writes the frames benchmark's document: CUBES animated cubes, each with
points, quadrangles, a UVW tag, a texture tag with one of 16 materials,
position tracks on x and y and a heading track (two keys each, over the
document's 100 frames at 30 frames a second); every tenth cube also has
point samples and every tenth is hidden until frame 50.

    bench/frames_scene.py OUT.json [CUBES]   (default 10000)"""
import json
import sys

out = sys.argv[1]
cubes = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
corners = [[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1],
           [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]]
quads = [[0, 1, 2, 3], [5, 4, 7, 6], [4, 0, 3, 7], [1, 5, 6, 2], [3, 2, 6, 7], [4, 5, 1, 0]]
uv = [[[0, 0], [1, 0], [1, 1], [0, 1]]] * 6
materials = [{"type": "standard", "name": "Paint %d" % m, "channels": {"color": True},
              "params": {"color": [m / 15.0, 0.5, 1 - m / 15.0]}} for m in range(16)]
objects = []
side = int(cubes ** 0.5) + 1
for i in range(cubes):
    x, z = (i % side) * 30.0, (i // side) * 30.0
    size = 10.0
    points = [[c[0] * size, c[1] * size, c[2] * size] for c in corners]
    o = {"type": "polygon", "name": "Cube %d" % i, "position": [x, 0, z],
         "points": points, "polygons": quads,
         "tags": [{"type": "uvw", "uvw": uv},
                  {"type": "texture", "material": "/materials/%d" % (i % 16)}],
         "tracks": [
             {"name": "Position . X", "desc": ["position", "x"], "keys": [[0, x], [3.3, x + 50]]},
             {"name": "Position . Y", "desc": ["position", "y"], "keys": [[0, 0], [3.3, 20 + i % 7]]},
             {"name": "Rotation . H", "desc": ["rotation", "x"], "keys": [[0, 0], [3.3, 3.14159]]}]}
    if i % 10 == 3:
        bent = [[p[0], p[1] * 2 if p[1] > 0 else p[1], p[2]] for p in points]
        o["point_samples"] = [{"time": 0, "points": points}, {"time": 3.3, "points": bent}]
    if i % 10 == 7:
        o["tracks"].append({"name": "Shown", "desc": ["render_visibility"],
                            "keys": [[0, 1], [50 / 30.0, 0]]})
    objects.append(o)
doc = {"version": 1, "name": "frames_bench.c4d", "fps": 30, "materials": materials,
       "objects": objects}
with open(out, "w") as f:
    json.dump(doc, f, separators=(",", ":"))

#!/usr/bin/env python3
"""Writes the animation benchmark's document: OBJECTS null objects, each with
nine tracks (position, rotation and scale, x, y and z) of KEYS keys.

    bench/animation_scene.py OUT.json [OBJECTS] [KEYS]   (default 200 1000)

Most keys hold whole numbers (as keyed transforms mostly do), the others
fractions, so that the matrices written hold both kinds of values."""
import json
import math
import sys

out = sys.argv[1]
objects = int(sys.argv[2]) if len(sys.argv) > 2 else 200
keys = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
axes = ("x", "y", "z")
doc = {"version": 1, "name": "animation.c4d", "objects": []}
for o in range(objects):
    tracks = []
    for kind in ("position", "rotation", "scale"):
        for a, axis in enumerate(axes):
            values = []
            for k in range(keys):
                t = k / 30.0
                if kind == "position":
                    v = float((o * 7 + k * (a + 1)) % 500 - 250) if k % 4 else 10.0 * math.sin(t + o)
                elif kind == "rotation":
                    v = 0.0 if (k + a) % 3 else math.pi * ((k * 13 + o) % 360) / 180.0
                else:
                    v = 1.0 if k % 5 else 1.0 + 0.5 * math.sin(t * (a + 1))
                values.append([round(t, 6), v])
            name = "%s . %s" % (kind.capitalize(), axis.upper())
            tracks.append({"name": name, "desc": [kind, axis], "keys": values})
    doc["objects"].append({"type": "null", "name": "Animated %d" % o, "tracks": tracks})
with open(out, "w") as f:
    json.dump(doc, f, separators=(",", ":"))

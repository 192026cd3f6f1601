// Cutting a polygon of more than four corners into triangles that cover the
// face and nothing else: ear clipping in the face's best-fit plane.
#pragma once

#include "hostapi.h"

#include <array>
#include <vector>

namespace assetimport {

struct PolygonCut {
  // Triangles as indices into the corners, in the face's own winding.
  std::vector<std::array<unsigned, 3>> triangles;
  // False when the face crosses itself (or is too large to cut by ears):
  // the triangles are then the best the cut could do.
  bool clean = true;
};

// True when the corners, seen in their best-fit plane, turn one way only
// and once around (collinear corners allowed): a fan from any corner then
// covers the face exactly.
bool isConvexPolygon(const std::vector<hostapi::Vector> &corners);

// Corners - 2 triangles that cover the face; concave faces, collinear
// corners and faces that touch themselves at a corner are cut cleanly.
PolygonCut cutPolygon(const std::vector<hostapi::Vector> &corners);

// Of a quadrangle's four corners, the one whose inner angle exceeds 180
// degrees in the quadrangle's best-fit plane, or -1 when it is convex.
int reflexCorner(const std::array<hostapi::Vector, 4> &corners);

} // namespace assetimport

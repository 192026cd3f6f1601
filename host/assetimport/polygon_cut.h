// Cutting a polygon of more than four corners into triangles that cover the
// face and nothing else, in the face's best-fit plane: ear clipping, and the
// GLU tessellator for faces of more corners than ear clipping takes.
#pragma once

#include "hostapi.h"

#include <array>
#include <vector>

namespace assetimport {

struct PolygonCut {
  // Triangles as indices into the corners, in the face's own winding; each
  // faces the face's normal (Newell's) or has no area.
  std::vector<std::array<unsigned, 3>> triangles;
  // False when the face crosses itself (or is too large to cut by ears):
  // the triangles are then the best the cut could do.
  bool clean = true;
  // Triangles fewer than corners - 2: what could not be cut facing the
  // normal, left out.
  std::size_t leftOut = 0;
};

// True when the corners, seen in their best-fit plane, turn one way only
// and once around (collinear corners allowed): a fan from any corner then
// covers the face exactly.
bool isConvexPolygon(const std::vector<hostapi::Vector> &corners);

// Corners - 2 triangles that cover the face; concave faces, collinear
// corners and faces that touch themselves at a corner are cut cleanly. A
// face that crosses itself gets the triangles facing its normal that ear
// clipping finds, and what they cannot cover is left out. A face of more
// than 2,048 corners is cut by the tessellator when it covers the face
// exactly, else as a fan without the triangles that turn against it.
PolygonCut cutPolygon(const std::vector<hostapi::Vector> &corners);

// The cut by ear clipping alone (faces of at most 2,048 corners), and by the
// GLU tessellator alone, for the comparison of the cuts. The tessellator
// (positive winding rule about Newell's normal) cannot cut edges that cross
// without corners the face does not have; its cut is then not clean.
PolygonCut cutPolygonByEars(const std::vector<hostapi::Vector> &corners);
PolygonCut cutPolygonByTessellator(const std::vector<hostapi::Vector> &corners);

// Of a quadrangle's four corners, the one whose inner angle exceeds 180
// degrees in the quadrangle's best-fit plane, or -1 when it is convex.
int reflexCorner(const std::array<hostapi::Vector, 4> &corners);

} // namespace assetimport

#include "polygon_cut.h"

#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>

namespace assetimport {

namespace {

using hostapi::Vector;

struct P2 {
  double x, y;
};

Vector sub(const Vector &a, const Vector &b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
double dot(const Vector &a, const Vector &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vector cross(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double cross2(const P2 &o, const P2 &a, const P2 &b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// The corners in the face's best-fit plane (Newell's normal), turned so
// that the face runs counter-clockwise; the scale is the longest extent.
// False when the face has no area to speak of.
template <class Corners> bool project(const Corners &c, std::vector<P2> &out, double &extent) {
  const std::size_t n = c.size();
  Vector normal{0, 0, 0};
  Vector lo = c[0], hi = c[0];
  for (std::size_t i = 0; i < n; ++i) {
    const Vector &u = c[i], &w = c[(i + 1) % n];
    normal.x += (u.y - w.y) * (u.z + w.z);
    normal.y += (u.z - w.z) * (u.x + w.x);
    normal.z += (u.x - w.x) * (u.y + w.y);
    lo = {std::min(lo.x, u.x), std::min(lo.y, u.y), std::min(lo.z, u.z)};
    hi = {std::max(hi.x, u.x), std::max(hi.y, u.y), std::max(hi.z, u.z)};
  }
  extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
  const double len = std::sqrt(dot(normal, normal));
  if (!(len > 1e-12 * extent * extent) || !std::isfinite(len))
    return false;
  const Vector z{normal.x / len, normal.y / len, normal.z / len};
  Vector x = std::fabs(z.x) < 0.9 ? Vector{1, 0, 0} : Vector{0, 1, 0};
  const double d = dot(x, z);
  x = {x.x - d * z.x, x.y - d * z.y, x.z - d * z.z};
  const double xl = std::sqrt(dot(x, x));
  x = {x.x / xl, x.y / xl, x.z / xl};
  const Vector y = cross(z, x);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vector r = sub(c[i], lo);
    out[i] = {dot(r, x), dot(r, y)};
  }
  return true;
}

bool samePoint(const P2 &a, const P2 &b, double eps) {
  return std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps;
}

// p inside the triangle or on its border.
bool inTriangle(const P2 &p, const P2 &a, const P2 &b, const P2 &c, double eps) {
  return cross2(a, b, p) >= -eps && cross2(b, c, p) >= -eps && cross2(c, a, p) >= -eps;
}

// Whether the segments ab and cd cross at a point inside both.
bool properCross(const P2 &a, const P2 &b, const P2 &c, const P2 &d, double eps) {
  const double d1 = cross2(a, b, c), d2 = cross2(a, b, d);
  const double d3 = cross2(c, d, a), d4 = cross2(c, d, b);
  return ((d1 > eps && d2 < -eps) || (d1 < -eps && d2 > eps)) &&
         ((d3 > eps && d4 < -eps) || (d3 < -eps && d4 > eps));
}

bool crossesItself(const std::vector<P2> &p, double eps) {
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1)
        continue; // neighbours
      if (properCross(p[i], p[(i + 1) % n], p[j], p[(j + 1) % n], eps))
        return true;
    }
  return false;
}

void fan(std::size_t n, PolygonCut &cut) {
  for (unsigned k = 1; k + 1 < n; ++k)
    cut.triangles.push_back({0, k, k + 1});
}

// Faces with more corners than this are cut as a fan, with a warning: the
// ear search grows with the cube of the corner count.
// Larger ones go to the GLU tessellator. (Below, ear clipping gives the
// same cuts as the tessellator on simple faces for fewer instructions, and
// better ones on faces that cross themselves, which the tessellator cuts
// only with new corners, and on outlines wound several times over.)
constexpr std::size_t kMaxEarCorners = 2048;

// Ear clipping of one loop of corners (indices into p) that does not touch
// itself. Every triangle runs the face's way round (faces its normal). In a
// loop that crosses itself an ear's sides must cross nothing either; where
// no clean ear is left, the most convex corner is cut off when it does not
// turn against the face, and otherwise the most reflex corner is dropped
// without a triangle (what it spanned is left out).
void earClip(const std::vector<P2> &p, const std::vector<unsigned> &loop, double eps, double near,
             bool crossing, PolygonCut &cut) {
  const std::size_t n = loop.size();
  if (n < 3)
    return;
  std::vector<std::size_t> prev(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = (i + n - 1) % n;
    next[i] = (i + 1) % n;
  }
  auto at = [&](std::size_t k) -> const P2 & { return p[loop[k]]; };
  auto isEar = [&](std::size_t i) {
    const std::size_t a = prev[i], c = next[i];
    if (cross2(at(a), at(i), at(c)) <= eps)
      return false; // reflex or collinear
    // No other corner inside or on the triangle, except corners on one of
    // its own corners; and the new edge from a to c crosses no edge of
    // what is left.
    for (std::size_t j = next[c]; j != a; j = next[j]) {
      if (samePoint(at(j), at(a), near) || samePoint(at(j), at(i), near) ||
          samePoint(at(j), at(c), near))
        continue;
      if (inTriangle(at(j), at(a), at(i), at(c), eps))
        return false;
    }
    for (std::size_t j = c; next[j] != a; j = next[j])
      if (properCross(at(a), at(c), at(j), at(next[j]), eps))
        return false;
    if (crossing)
      for (std::size_t j = next[c]; next[j] != a; j = next[j])
        if (properCross(at(a), at(i), at(j), at(next[j]), eps) ||
            properCross(at(i), at(c), at(j), at(next[j]), eps))
          return false;
    return true;
  };
  auto turn = [&](std::size_t k) { return cross2(at(prev[k]), at(k), at(next[k])); };
  std::size_t left = n, start = 0;
  while (left > 3) {
    std::size_t ear = n; // none
    std::size_t i = start;
    for (std::size_t k = 0; k < left; ++k, i = next[i])
      if (isEar(i)) {
        ear = i;
        break;
      }
    bool keep = true;
    if (ear == n) {
      // No clean ear: the face crosses itself or is degenerate here.
      cut.clean = false;
      double most = -1e300, least = 1e300;
      std::size_t convex = n, reflex = n;
      i = start;
      for (std::size_t k = 0; k < left; ++k, i = next[i]) {
        const double t = turn(i);
        if (t > most) {
          most = t;
          convex = i;
        }
        if (t < least) {
          least = t;
          reflex = i;
        }
      }
      keep = most >= -eps;
      ear = keep ? convex : reflex;
    }
    if (keep)
      cut.triangles.push_back({loop[prev[ear]], loop[ear], loop[next[ear]]});
    else
      ++cut.leftOut;
    next[prev[ear]] = next[ear];
    prev[next[ear]] = prev[ear];
    start = next[ear];
    --left;
  }
  if (turn(start) >= -eps)
    cut.triangles.push_back({loop[prev[start]], loop[start], loop[next[start]]});
  else
    ++cut.leftOut;
}

double loopArea(const std::vector<P2> &p, const std::vector<unsigned> &loop) {
  double a = 0;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const P2 &u = p[loop[i]], &w = p[loop[(i + 1) % loop.size()]];
    a += u.x * w.y - w.x * u.y;
  }
  return 0.5 * a;
}

// A face that touches itself (two corners, not neighbours, on one point) is
// two loops joined there: each is cut on its own, and two triangles of no
// area (both holding the touching point twice) keep the count at corners - 2.
void cutLoop(const std::vector<P2> &p, const std::vector<unsigned> &loop, double eps, double near,
             bool crossing, PolygonCut &cut) {
  const std::size_t n = loop.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1)
        continue;
      if (!samePoint(p[loop[i]], p[loop[j]], near))
        continue;
      const std::vector<unsigned> first(loop.begin() + std::ptrdiff_t(i),
                                        loop.begin() + std::ptrdiff_t(j));
      std::vector<unsigned> second(loop.begin() + std::ptrdiff_t(j), loop.end());
      second.insert(second.end(), loop.begin(), loop.begin() + std::ptrdiff_t(i));
      // Only loops that both run the face's way round: a hole joined to the
      // outline by an edge walked there and back runs the other way, and is
      // cut as part of the whole.
      if (loopArea(p, first) <= eps || loopArea(p, second) <= eps)
        continue;
      cutLoop(p, first, eps, near, crossing, cut);
      cutLoop(p, second, eps, near, crossing, cut);
      const unsigned other = loop[(j + 1) % n];
      cut.triangles.push_back({loop[i], loop[j], other});
      cut.triangles.push_back({loop[j], loop[i], loop[(i + 1) % n]});
      return;
    }
  earClip(p, loop, eps, near, crossing, cut);
}

// The tessellator's output, gathered by its callbacks.
struct Tessellation {
  std::vector<std::array<unsigned, 3>> triangles;
  unsigned pending[3] = {0, 0, 0};
  int count = 0;
  bool crossing = false; // two edges cross: it asked for a new corner
  bool failed = false;
};

void GLAPIENTRY onVertex(void *vertex, void *data) {
  auto &t = *static_cast<Tessellation *>(data);
  t.pending[t.count++] = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(vertex));
  if (t.count == 3) {
    t.triangles.push_back({t.pending[0], t.pending[1], t.pending[2]});
    t.count = 0;
  }
}
void GLAPIENTRY onEdgeFlag(GLboolean, void *) {} // triangles only, no fans or strips
void GLAPIENTRY onError(GLenum, void *data) {
  static_cast<Tessellation *>(data)->failed = true;
}
// Corners that meet on one point are one corner; edges that cross would
// need a corner the face does not have: the first one stands in, and the
// cut is marked.
void GLAPIENTRY onCombine(GLdouble[3], void *vertices[4], GLfloat weights[4], void **out,
                          void *data) {
  auto &t = *static_cast<Tessellation *>(data);
  int given = 0;
  for (int k = 0; k < 4; ++k)
    given += vertices[k] != nullptr && weights[k] > 0;
  if (given > 2)
    t.crossing = true;
  *out = vertices[0];
}

struct TessDeleter {
  void operator()(GLUtesselator *t) const { gluDeleteTess(t); }
};

} // namespace

PolygonCut cutPolygonByTessellator(const std::vector<Vector> &corners) {
  PolygonCut cut;
  const std::size_t n = corners.size();
  if (n < 3)
    return cut;
  Vector normal{0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const Vector &u = corners[i], &w = corners[(i + 1) % n];
    normal.x += (u.y - w.y) * (u.z + w.z);
    normal.y += (u.z - w.z) * (u.x + w.x);
    normal.z += (u.x - w.x) * (u.y + w.y);
  }
  // One tessellator per thread, made at its first face.
  thread_local std::unique_ptr<GLUtesselator, TessDeleter> tess;
  if (!tess) {
    tess.reset(gluNewTess());
    if (!tess) {
      cut.clean = false;
      return cut;
    }
    using Callback = void(GLAPIENTRY *)();
    gluTessCallback(tess.get(), GLU_TESS_VERTEX_DATA, reinterpret_cast<Callback>(&onVertex));
    gluTessCallback(tess.get(), GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<Callback>(&onEdgeFlag));
    gluTessCallback(tess.get(), GLU_TESS_ERROR_DATA, reinterpret_cast<Callback>(&onError));
    gluTessCallback(tess.get(), GLU_TESS_COMBINE_DATA, reinterpret_cast<Callback>(&onCombine));
    gluTessProperty(tess.get(), GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_POSITIVE);
  }
  gluTessNormal(tess.get(), normal.x, normal.y, normal.z);
  std::vector<GLdouble> coords(3 * n);
  Tessellation out;
  gluTessBeginPolygon(tess.get(), &out);
  gluTessBeginContour(tess.get());
  for (std::size_t i = 0; i < n; ++i) {
    coords[3 * i] = corners[i].x;
    coords[3 * i + 1] = corners[i].y;
    coords[3 * i + 2] = corners[i].z;
    gluTessVertex(tess.get(), &coords[3 * i], reinterpret_cast<void *>(std::uintptr_t(i)));
  }
  gluTessEndContour(tess.get());
  gluTessEndPolygon(tess.get());
  cut.triangles = std::move(out.triangles);
  cut.clean = !out.crossing && !out.failed;
  cut.leftOut = cut.triangles.size() + 2 < n ? n - 2 - cut.triangles.size() : 0;
  return cut;
}

bool isConvexPolygon(const std::vector<Vector> &corners) {
  std::vector<P2> p;
  double extent = 0;
  if (corners.size() < 3 || !project(corners, p, extent))
    return false;
  const std::size_t n = p.size();
  const double eps = 1e-9 * extent * extent;
  double turning = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const P2 &a = p[(i + n - 1) % n], &b = p[i], &c = p[(i + 1) % n];
    const double t = cross2(a, b, c);
    if (t < -eps)
      return false;
    const double d = (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y);
    turning += std::atan2(t, d);
  }
  // Once around: 2 pi (a star that turns one way only goes round twice).
  return std::fabs(turning - 2 * 3.14159265358979323846) < 1e-3;
}

namespace {

// Ear clipping in the face's plane, `p`, of a face of at most kMaxEarCorners.
PolygonCut earCut(const std::vector<P2> &p, double extent, bool crossing) {
  PolygonCut cut;
  const double eps = 1e-12 * extent * extent;
  const double near = 1e-9 * extent;
  cut.clean = !crossing;
  std::vector<unsigned> loop(p.size());
  std::iota(loop.begin(), loop.end(), 0u);
  cutLoop(p, loop, eps, near, crossing, cut);
  return cut;
}

} // namespace

PolygonCut cutPolygonByEars(const std::vector<Vector> &corners) {
  PolygonCut cut;
  std::vector<P2> p;
  double extent = 0;
  if (corners.size() < 3 || corners.size() > kMaxEarCorners)
    return cut;
  if (!project(corners, p, extent)) {
    fan(corners.size(), cut);
    return cut;
  }
  return earCut(p, extent, crossesItself(p, 1e-12 * extent * extent));
}

PolygonCut cutPolygon(const std::vector<Vector> &corners) {
  PolygonCut cut;
  const std::size_t n = corners.size();
  if (n < 3)
    return cut;
  std::vector<P2> p;
  double extent = 0;
  if (!project(corners, p, extent)) {
    fan(n, cut); // no area: any cut covers it
    return cut;
  }
  if (n <= kMaxEarCorners)
    return earCut(p, extent, crossesItself(p, 1e-12 * extent * extent));
  // The tessellator's cut, where it covers the face exactly with corners - 2
  // triangles that face its normal.
  const double eps = 1e-12 * extent * extent;
  PolygonCut tessellated = cutPolygonByTessellator(corners);
  if (tessellated.clean && tessellated.triangles.size() == n - 2) {
    std::vector<unsigned> loop(n);
    std::iota(loop.begin(), loop.end(), 0u);
    const double face = 2 * loopArea(p, loop);
    double sum = 0;
    bool facing = true;
    for (const auto &t : tessellated.triangles) {
      const double a = cross2(p[t[0]], p[t[1]], p[t[2]]);
      facing = facing && a >= -eps;
      sum += a;
    }
    if (facing && std::fabs(sum - face) <= 1e-9 * std::fabs(face) + double(n) * eps)
      return tessellated;
  }
  // Else a fan, of which the triangles that turn against the face are left
  // out.
  for (unsigned k = 1; k + 1 < n; ++k) {
    if (cross2(p[0], p[k], p[k + 1]) >= -eps)
      cut.triangles.push_back({0, k, k + 1});
    else
      ++cut.leftOut;
  }
  cut.clean = false;
  return cut;
}

int reflexCorner(const std::array<Vector, 4> &c) {
  // The quadrangle's normal is the cross product of its diagonals (twice
  // Newell's); a corner turns against it where the face is concave. No
  // projection: this runs for every quadrangle of a model.
  const Vector n = cross(sub(c[2], c[0]), sub(c[3], c[1]));
  const double scale = dot(n, n);
  if (!(scale > 0))
    return -1;
  for (std::size_t i = 0; i < 4; ++i) {
    const Vector turn = cross(sub(c[i], c[(i + 3) % 4]), sub(c[(i + 1) % 4], c[i]));
    if (dot(turn, n) < -1e-12 * scale)
      return static_cast<int>(i);
  }
  return -1;
}

} // namespace assetimport

// Cutting faces of more than four corners: the triangles cover the face and
// nothing else, for convex, concave, collinear-corner and self-touching
// faces, in any plane, and for faces of thousands of corners; a face that
// crosses itself is cut into triangles that face its normal and said to be
// unclean.
#include "polygon_cut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using hostapi::Vector;

struct P {
  double x, y;
};

double shoelace(const std::vector<P> &p) {
  double a = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const P &u = p[i], &w = p[(i + 1) % p.size()];
    a += u.x * w.y - w.x * u.y;
  }
  return 0.5 * a;
}

double signedArea(const P &a, const P &b, const P &c) {
  return 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
}

// Inside a simple polygon (even-odd rule).
bool inside(const std::vector<P> &poly, const P &q) {
  bool in = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const P &a = poly[i], &b = poly[j];
    if ((a.y > q.y) != (b.y > q.y) && q.x < (b.x - a.x) * (q.y - a.y) / (b.y - a.y) + a.x)
      in = !in;
  }
  return in;
}

// The corners placed in a tilted plane, so that the cut must find the
// face's own plane.
std::vector<Vector> tilted(const std::vector<P> &p) {
  std::vector<Vector> out;
  for (const P &q : p)
    out.push_back({q.x, 0.6 * q.y, 0.8 * q.y + 5});
  return out;
}

struct Case {
  const char *name;
  std::vector<P> corners; // counter-clockwise
  bool convex;
};

const Case kSimpleFaces[] = {
    {"hexagon", {{0, 0}, {2, 0}, {3, 1}, {2, 2}, {0, 2}, {-1, 1}}, true},
    {"convex with collinear corners", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {0, 2}}, true},
    {"L shape", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, false},
    {"comb",
     {{0, 0},
      {5, 0},
      {5, 3},
      {4, 3},
      {4, 1},
      {3, 1},
      {3, 3},
      {2, 3},
      {2, 1},
      {1, 1},
      {1, 3},
      {0, 3}},
     false},
    {"concave with collinear corners",
     {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}},
     false},
    // Two squares that touch at the corner (1, 1), walked as one face.
    {"self-touching", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}, false},
    // A star: every turn the other way at the inner corners.
    {"star", {{0, -3}, {1, -1}, {3, 0}, {1, 1}, {0, 3}, {-1, 1}, {-3, 0}, {-1, -1}}, false},
};

TEST(PolygonCut, TrianglesCoverTheFaceAndNothingElse) {
  for (const Case &c : kSimpleFaces) {
    SCOPED_TRACE(c.name);
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(reversed ? "clockwise" : "counter-clockwise");
      std::vector<P> p = c.corners;
      if (reversed)
        p.assign(c.corners.rbegin(), c.corners.rend());
      const std::vector<Vector> corners = tilted(p);
      EXPECT_EQ(assetimport::isConvexPolygon(corners), c.convex);
      const assetimport::PolygonCut cut = assetimport::cutPolygon(corners);
      EXPECT_TRUE(cut.clean);
      ASSERT_EQ(cut.triangles.size(), p.size() - 2);
      // Each triangle runs the face's way round, lies inside it, and the
      // areas add up to the face's.
      const double face = shoelace(p);
      double sum = 0;
      for (const auto &t : cut.triangles) {
        const double a = signedArea(p[t[0]], p[t[1]], p[t[2]]);
        EXPECT_GE(a * face, -1e-12);
        sum += a;
        if (std::fabs(a) > 1e-12) {
          const P centre{(p[t[0]].x + p[t[1]].x + p[t[2]].x) / 3,
                         (p[t[0]].y + p[t[1]].y + p[t[2]].y) / 3};
          EXPECT_TRUE(inside(p, centre)) << t[0] << " " << t[1] << " " << t[2];
        }
      }
      EXPECT_NEAR(sum, face, 1e-9);
    }
  }
}

Vector minus(const Vector &a, const Vector &b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector crossProduct(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dotProduct(const Vector &a, const Vector &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

TEST(PolygonCut, AFaceThatCrossesItselfIsCutFacingItsNormalAndSaidToBeUnclean) {
  // A bow tie of six corners, a pentagram, and the face of LightWave's
  // nonplanar_polygon.lwo: eighteen corners zigzagging across two planes at
  // right angles, crossing itself many times.
  std::vector<Vector> bowTie = tilted({{0, 0}, {1, 0}, {2, 1}, {2, 0}, {1, 1}, {0, 1}});
  std::vector<P> star;
  for (int k = 0; k < 5; ++k) {
    const double a = 3.14159265358979323846 / 2 + k * 4 * 3.14159265358979323846 / 5;
    star.push_back({std::cos(a), std::sin(a)});
  }
  const std::vector<Vector> zigzag = {
      {2.2, -3.7, 0},   {2.2, -1.2, 0},  {1.85, 2.4, 0}, {-0.85, -3.8, 0}, {-3.85, 2.7, 0},
      {-4.85, 0, 3.25}, {-3.8, 0, 0.2},  {-1.75, 0, 4},  {-3.1, 0, -0.55}, {0.1, 0, 3.45},
      {-2.1, 0, -0.75}, {2.05, 0, 3.15}, {-1, 0, -1.85}, {0.8, 0, -0.65},  {4.65, 0, 2},
      {1.55, 0, -2.4},  {-3.8, 0, -3.5}, {-4.3, 0, 0.15}};
  for (const std::vector<Vector> &face : {bowTie, tilted(star), zigzag}) {
    SCOPED_TRACE(face.size());
    Vector normal{0, 0, 0};
    for (std::size_t i = 0; i < face.size(); ++i) {
      const Vector &u = face[i], &w = face[(i + 1) % face.size()];
      normal = {normal.x + (u.y - w.y) * (u.z + w.z), normal.y + (u.z - w.z) * (u.x + w.x),
                normal.z + (u.x - w.x) * (u.y + w.y)};
    }
    const assetimport::PolygonCut cut = assetimport::cutPolygon(face);
    EXPECT_FALSE(cut.clean);
    EXPECT_FALSE(assetimport::isConvexPolygon(face));
    EXPECT_EQ(cut.triangles.size() + cut.leftOut, face.size() - 2);
    EXPECT_GT(cut.triangles.size(), 0u);
    for (const auto &t : cut.triangles) {
      const Vector area =
          crossProduct(minus(face[t[1]], face[t[0]]), minus(face[t[2]], face[t[0]]));
      EXPECT_GE(dotProduct(area, normal), -1e-9 * dotProduct(normal, normal))
          << t[0] << " " << t[1] << " " << t[2];
    }
  }
}

TEST(PolygonCut, AFaceOfThousandsOfCornersIsCutExactlyFacingItsNormal) {
  // A toothed wheel of 3,000 corners: more than ear clipping takes, and a fan
  // from one corner would turn against the face.
  std::vector<P> wheel;
  for (int k = 0; k < 3000; ++k) {
    const double a = 2 * 3.14159265358979323846 * k / 3000, r = k % 2 ? 0.5 : 1;
    wheel.push_back({r * std::cos(a), r * std::sin(a)});
  }
  const assetimport::PolygonCut cut = assetimport::cutPolygon(tilted(wheel));
  EXPECT_TRUE(cut.clean);
  EXPECT_EQ(cut.leftOut, 0u);
  ASSERT_EQ(cut.triangles.size(), wheel.size() - 2);
  double sum = 0;
  for (const auto &t : cut.triangles) {
    const double a = signedArea(wheel[t[0]], wheel[t[1]], wheel[t[2]]);
    EXPECT_GE(a, -1e-12);
    sum += a;
  }
  EXPECT_NEAR(sum, shoelace(wheel), 1e-9);
}

TEST(PolygonCut, QuadrangleReflexCorner) {
  EXPECT_EQ(assetimport::reflexCorner({Vector{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}), -1);
  // An arrowhead with its inner corner third.
  EXPECT_EQ(assetimport::reflexCorner({Vector{0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {2, 3, 0}}), 2);
}

} // namespace

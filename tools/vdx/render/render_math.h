// Small vector and affine-matrix arithmetic of the preview renderer.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace kel::vdx::render {

// A double as the nearest float; beyond the float range, an infinity.
inline float narrow(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax)
    return std::numeric_limits<float>::infinity();
  if (v < -kMax)
    return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Within [0, 1]; NaN gives 0.
inline float unitClamp(float v) {
  return v > 0 ? (v < 1 ? v : 1) : 0;
}

struct Vec3 {
  float x = 0, y = 0, z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator-(Vec3 a, Vec3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 operator-(Vec3 a) {
  return {-a.x, -a.y, -a.z};
}
inline Vec3 operator*(Vec3 a, float s) {
  return {a.x * s, a.y * s, a.z * s};
}
inline Vec3 operator*(float s, Vec3 a) {
  return a * s;
}
inline Vec3 operator*(Vec3 a, Vec3 b) {
  return {a.x * b.x, a.y * b.y, a.z * b.z};
}
inline float dot(Vec3 a, Vec3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vec3 a) {
  return std::sqrt(dot(a, a));
}
inline bool isFinite(Vec3 a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}
// How far from the origin the picture reaches. The views frame what lies
// within kSceneRange on every axis; no ray starts or points beyond kRayRange
// (the ray tracer takes coordinates up to about 1.8e18, and what lies
// farther drops out of its geometry).
inline constexpr float kSceneRange = 1e17f;
inline constexpr float kRayRange = 1e18f;
// False for a coordinate beyond the range and for one of no finite place.
inline bool withinRange(Vec3 a, float range) {
  return std::fabs(a.x) <= range && std::fabs(a.y) <= range && std::fabs(a.z) <= range;
}
// The unit vector along a, or a itself when it has no length.
inline Vec3 normalize(Vec3 a) {
  const float l = length(a);
  return l > 0 ? a * (1.0f / l) : a;
}
inline Vec3 vmin(Vec3 a, Vec3 b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}
inline Vec3 vmax(Vec3 a, Vec3 b) {
  return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

// An affine map in the scene's matrix order: X axis, Y axis, Z axis, offset
// (the 16 numbers of a transform line without their 0, 0, 0, 1 column). A
// point p maps to offset + p.x X + p.y Y + p.z Z.
struct Affine {
  double m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

  static Affine fromScene(const double *m16) {
    Affine a;
    for (int axis = 0; axis < 4; ++axis)
      for (int k = 0; k < 3; ++k)
        a.m[axis * 3 + k] = m16[axis * 4 + k];
    return a;
  }
  Vec3 point(Vec3 p) const {
    return {narrow(m[9] + p.x * m[0] + p.y * m[3] + p.z * m[6]),
            narrow(m[10] + p.x * m[1] + p.y * m[4] + p.z * m[7]),
            narrow(m[11] + p.x * m[2] + p.y * m[5] + p.z * m[8])};
  }
  Vec3 vector(Vec3 v) const {
    return {narrow(v.x * m[0] + v.y * m[3] + v.z * m[6]),
            narrow(v.x * m[1] + v.y * m[4] + v.z * m[7]),
            narrow(v.x * m[2] + v.y * m[5] + v.z * m[8])};
  }
  double determinant() const {
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) +
           m[6] * (m[1] * m[5] - m[4] * m[2]);
  }
  // The inverse map; the identity when the axes are singular.
  Affine inverse() const {
    const double d = determinant();
    if (d == 0 || !std::isfinite(d))
      return {};
    const double s = 1.0 / d;
    Affine r;
    // Rows of the inverse of the 3x3 part, stored by columns (axes).
    r.m[0] = (m[4] * m[8] - m[7] * m[5]) * s;
    r.m[3] = (m[6] * m[5] - m[3] * m[8]) * s;
    r.m[6] = (m[3] * m[7] - m[6] * m[4]) * s;
    r.m[1] = (m[7] * m[2] - m[1] * m[8]) * s;
    r.m[4] = (m[0] * m[8] - m[6] * m[2]) * s;
    r.m[7] = (m[6] * m[1] - m[0] * m[7]) * s;
    r.m[2] = (m[1] * m[5] - m[4] * m[2]) * s;
    r.m[5] = (m[3] * m[2] - m[0] * m[5]) * s;
    r.m[8] = (m[0] * m[4] - m[3] * m[1]) * s;
    for (int k = 0; k < 3; ++k)
      r.m[9 + k] = -(m[9] * r.m[k] + m[10] * r.m[3 + k] + m[11] * r.m[6 + k]);
    return r;
  }
  // The map for normals: the transposed inverse of the axes.
  Affine normalMap() const {
    const Affine inv = inverse();
    Affine r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        r.m[i * 3 + j] = inv.m[j * 3 + i];
    r.m[9] = r.m[10] = r.m[11] = 0;
    return r;
  }
};

// a * b: applies b first, then a.
inline Affine operator*(const Affine &a, const Affine &b) {
  Affine r;
  for (int axis = 0; axis < 3; ++axis)
    for (int k = 0; k < 3; ++k)
      r.m[axis * 3 + k] =
          a.m[k] * b.m[axis * 3] + a.m[3 + k] * b.m[axis * 3 + 1] + a.m[6 + k] * b.m[axis * 3 + 2];
  for (int k = 0; k < 3; ++k)
    r.m[9 + k] = a.m[9 + k] + a.m[k] * b.m[9] + a.m[3 + k] * b.m[10] + a.m[6 + k] * b.m[11];
  return r;
}

} // namespace kel::vdx::render

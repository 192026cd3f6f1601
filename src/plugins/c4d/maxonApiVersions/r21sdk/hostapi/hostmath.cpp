#include "hostmath.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace hostmath {

using hostapi::Matrix;
using hostapi::Vector;

// The axes of m applied to the direction d.
Vector turn(const Matrix &m, const Vector &d) {
  return add(add(times(m.v1, d.x), times(m.v2, d.y)), times(m.v3, d.z));
}

namespace {

Matrix axes(const Vector &x, const Vector &y, const Vector &z) {
  Matrix m;
  m.v1 = x;
  m.v2 = y;
  m.v3 = z;
  return m;
}

// A positive angle turns Y towards -Z: at pi/2, apart from rounding, Y becomes (0, 0, -1) and Z
// becomes (0, 1, 0).
Matrix rotationX(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return axes({1, 0, 0}, {0, c, -s}, {0, s, c});
}

Matrix rotationY(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return axes({c, 0, s}, {0, 1, 0}, {-s, 0, c});
}

Matrix rotationZ(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return axes({c, -s, 0}, {s, c, 0}, {0, 0, 1});
}

Matrix product(const Matrix &a, const Matrix &b, const Matrix &c) {
  return multiply(multiply(a, b), c);
}

} // namespace

Matrix multiply(const Matrix &a, const Matrix &b) {
  Matrix r;
  r.off = add(a.off, turn(a, b.off));
  r.v1 = turn(a, b.v1);
  r.v2 = turn(a, b.v2);
  r.v3 = turn(a, b.v3);
  return r;
}

Matrix inverse(const Matrix &m) {
  const Vector &x = m.v1, &y = m.v2, &z = m.v3;
  // Rows of the inverse of the matrix whose columns are x, y, z: the cross
  // products of pairs of columns over the determinant.
  const Vector yz{y.y * z.z - y.z * z.y, y.z * z.x - y.x * z.z, y.x * z.y - y.y * z.x};
  const Vector zx{z.y * x.z - z.z * x.y, z.z * x.x - z.x * x.z, z.x * x.y - z.y * x.x};
  const Vector xy{x.y * y.z - x.z * y.y, x.z * y.x - x.x * y.z, x.x * y.y - x.y * y.x};
  const double det = x.x * yz.x + x.y * yz.y + x.z * yz.z;
  // Must come before the divisions below. Scale({2, 0.5, 3}) has determinant 3 and gets the axis
  // lengths 0.5, 2 and 1/3.
  if (det == 0)
    return Matrix{};
  const Vector r0{yz.x / det, yz.y / det, yz.z / det};
  const Vector r1{zx.x / det, zx.y / det, zx.z / det};
  const Vector r2{xy.x / det, xy.y / det, xy.z / det};
  Matrix inv;
  // r0 to r2 are rows while Matrix keeps columns, so each axis gathers one component from all
  // three.
  inv.v1 = Vector{r0.x, r1.x, r2.x};
  inv.v2 = Vector{r0.y, r1.y, r2.y};
  inv.v3 = Vector{r0.z, r1.z, r2.z};
  const Vector &o = m.off;
  // The offset is turned by the inverse axes and negated: Move({1, -2, 3}) gives (-1, 2, -3).
  inv.off = Vector{-(r0.x * o.x + r0.y * o.y + r0.z * o.z), -(r1.x * o.x + r1.y * o.y + r1.z * o.z),
                   -(r2.x * o.x + r2.y * o.y + r2.z * o.z)};
  return inv;
}

Matrix Move(const Vector &v) {
  Matrix m;
  m.off = v;
  return m;
}

Matrix Scale(const Vector &v) {
  return axes({v.x, 0, 0}, {0, v.y, 0}, {0, 0, v.z});
}

Matrix axisRotations(const Vector &v, std::int32_t order) {
  switch (order) {
  case 0:
    return product(rotationZ(v.z), rotationX(v.x), rotationY(v.y));
  case 1:
    return product(rotationX(v.x), rotationZ(v.z), rotationY(v.y));
  case 2:
    return product(rotationX(v.x), rotationY(v.y), rotationZ(v.z));
  case 4:
    return product(rotationY(v.y), rotationZ(v.z), rotationX(v.x));
  case 5:
    return product(rotationZ(v.z), rotationY(v.y), rotationX(v.x));
  case 6: // heading, pitch, bank
    // Here v.x turns about Y and v.y about X; in the other orders each component turns about its
    // own axis.
    return product(rotationY(v.x), rotationX(v.y), rotationZ(v.z));
  case 3:
  default:
    return product(rotationY(v.y), rotationX(v.x), rotationZ(v.z));
  }
}

Matrix Rotation(const Vector &v, std::int32_t order) {
  if (v.x == 0 && v.y == 0 && v.z == 0)
    return Matrix();
  return axisRotations(v, order);
}

namespace {

// What the local matrices of every unturned object (rotation +0, +0, +0)
// under one rotation order share: the product of Move with the rotation,
// whose axes do not depend on the offset, and what the products with the
// rotation's and the scale's zero offsets add to the offset.
struct Unturned {
  Matrix moved;
  Vector rotationTurn, scaleTurn;
};

const Unturned &unturned(std::int32_t order) {
  static const std::array<Unturned, 7> table = [] {
    std::array<Unturned, 7> t;
    for (std::int32_t o = 0; o < 7; ++o) {
      const Matrix move = Move({0, 0, 0});
      const Matrix rotation = axisRotations({0, 0, 0}, o);
      t[o].moved = multiply(move, rotation);
      t[o].rotationTurn = turn(move, rotation.off);
      t[o].scaleTurn = turn(t[o].moved, Scale({1, 1, 1}).off);
    }
    return t;
  }();
  return table[order >= 0 && order <= 6 ? order : 3]; // as axisRotations counts them
}

bool isPositiveZero(double x) {
  return std::bit_cast<std::uint64_t>(x) == 0;
}

} // namespace

Matrix localMatrix(const Vector &pos, const Vector &rot, const Vector &scale, std::int32_t order) {
  if (isPositiveZero(rot.x) && isPositiveZero(rot.y) && isPositiveZero(rot.z)) {
    // The products below in full, but for the parts that depend on neither
    // the position nor the scale, which are taken from the table: the same
    // numbers, zeros' signs included.
    const Unturned &u = unturned(order);
    Matrix m;
    m.off = add(add(pos, u.rotationTurn), u.scaleTurn);
    m.v1 = turn(u.moved, {scale.x, 0, 0});
    m.v2 = turn(u.moved, {0, scale.y, 0});
    m.v3 = turn(u.moved, {0, 0, scale.z});
    return m;
  }
  return product(Move(pos), axisRotations(rot, order), Scale(scale));
}

Matrix Mirror() {
  return Scale({1, 1, -1});
}

std::array<double, 16> toSceneMatrix(const Matrix &m) {
  return {m.v1.x, m.v1.y, m.v1.z, 0, m.v2.x,  m.v2.y,  m.v2.z,  0,
          m.v3.x, m.v3.y, m.v3.z, 0, m.off.x, m.off.y, m.off.z, 1};
}

std::array<double, 16> toSceneMatrixWithoutNegativeZeros(const Matrix &m) {
  // -0 + 0 is +0; every other value stays as it is.
  return {
      m.v1.x + 0.0, m.v1.y + 0.0, m.v1.z + 0.0, 0, m.v2.x + 0.0,  m.v2.y + 0.0,  m.v2.z + 0.0,  0,
      m.v3.x + 0.0, m.v3.y + 0.0, m.v3.z + 0.0, 0, m.off.x + 0.0, m.off.y + 0.0, m.off.z + 0.0, 1};
}

} // namespace hostmath

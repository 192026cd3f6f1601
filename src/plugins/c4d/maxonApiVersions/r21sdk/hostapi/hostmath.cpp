#include "hostmath.h"

#include <bit>
#include <cmath>

namespace hostmath {

using hostapi::Matrix;
using hostapi::Vector;

namespace {

Vector add(const Vector &a, const Vector &b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vector times(const Vector &a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}

// The axes of m applied to the direction d.
Vector turn(const Matrix &m, const Vector &d) {
  return add(add(times(m.v1, d.x), times(m.v2, d.y)), times(m.v3, d.z));
}

Matrix axes(const Vector &x, const Vector &y, const Vector &z) {
  Matrix m;
  m.v1 = x;
  m.v2 = y;
  m.v3 = z;
  return m;
}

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
  if (det == 0)
    return Matrix{};
  const Vector r0{yz.x / det, yz.y / det, yz.z / det};
  const Vector r1{zx.x / det, zx.y / det, zx.z / det};
  const Vector r2{xy.x / det, xy.y / det, xy.z / det};
  Matrix inv;
  inv.v1 = Vector{r0.x, r1.x, r2.x};
  inv.v2 = Vector{r0.y, r1.y, r2.y};
  inv.v3 = Vector{r0.z, r1.z, r2.z};
  const Vector &o = m.off;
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

Matrix localMatrix(const Vector &pos, const Vector &rot, const Vector &scale, std::int32_t order) {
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

namespace {

// The bound below which every number in ComponentKeys' products stays far
// from overflow: at most 27 terms of products of four such factors.
constexpr double kModerate = 1e50;

bool moderate(double x) {
  return std::fabs(x) <= kModerate; // false for NaN
}

bool moderate(const Vector &v) {
  return moderate(v.x) && moderate(v.y) && moderate(v.z);
}

bool moderate(const Matrix &m) {
  return moderate(m.off) && moderate(m.v1) && moderate(m.v2) && moderate(m.v3);
}

// Component i of v, axis i of m.
double &at(Vector &v, int i) {
  return i == 0 ? v.x : i == 1 ? v.y : v.z;
}
double at(const Vector &v, int i) {
  return i == 0 ? v.x : i == 1 ? v.y : v.z;
}
const Vector &axis(const Matrix &m, int i) {
  return i == 0 ? m.v1 : i == 1 ? m.v2 : m.v3;
}
Vector &axis(Matrix &m, int i) {
  return i == 0 ? m.v1 : i == 1 ? m.v2 : m.v3;
}

// The two axes other than a, in order.
int firstOther(int a) {
  return a == 0 ? 1 : 0;
}
int secondOther(int a) {
  return a == 2 ? 1 : 2;
}

// m = multiply(m, q) for a q whose offset is 0, whose axis a is the unit
// axis and whose other two axes have no component along a: the terms of
// the products with those zeros left out, the others in turn's order.
void turnInPlane(Matrix &m, int a, const Matrix &q) {
  const int i = firstOther(a), j = secondOther(a);
  const Vector &qi = axis(q, i), &qj = axis(q, j);
  Vector &mi = axis(m, i), &mj = axis(m, j);
  const Vector ri = add(times(mi, at(qi, i)), times(mj, at(qi, j)));
  mj = add(times(mi, at(qj, i)), times(mj, at(qj, j)));
  mi = ri;
}

} // namespace

ComponentKeys::Factor ComponentKeys::factor(const Matrix &m) {
  Factor f{m, m == Matrix(), -1}; // == takes either sign of zero
  const Vector zero{0, 0, 0};
  for (int a = 0; a < 3 && m.off == zero && f.planeAxis < 0; ++a) {
    Vector unit = zero;
    at(unit, a) = 1;
    if (axis(m, a) == unit && at(axis(m, firstOther(a)), a) == 0 &&
        at(axis(m, secondOther(a)), a) == 0)
      f.planeAxis = a;
  }
  return f;
}

void ComponentKeys::applyFactor(Matrix &a, const Factor &b) {
  if (b.identity)
    return;
  if (b.planeAxis >= 0)
    turnInPlane(a, b.planeAxis, b.m);
  else
    a = multiply(a, b.m);
}

ComponentKeys::ComponentKeys(Channel channel, int component, std::int32_t order,
                             const Matrix &placement, double first)
    : channel_(channel), component_(component), order_(order),
      // The rotation orders turn the component about its own axis, but
      // heading, pitch and bank turn x about Y and y about X.
      axis_(order == 6 && component < 2 ? 1 - component : component), placement_(placement),
      firstInverse_(factor(inverse(componentMatrix(first)))),
      placementInverse_(factor(inverse(placement))),
      shortcuts_(moderate(placement_) && moderate(firstInverse_.m) &&
                 moderate(placementInverse_.m)) {
  // A move leaves the axes as they are: the keys' axes, and what the two
  // right-hand products add to the offset, are the same for every value.
  const Matrix moved = multiply(placement_, Move({0, 0, 0}));
  const Matrix movedBack = multiply(moved, firstInverse_.m);
  key_ = toSceneMatrixWithoutNegativeZeros(multiply(movedBack, placementInverse_.m));
  firstInverseTurn_ = turn(moved, firstInverse_.m.off);
  placementInverseTurn_ = turn(movedBack, placementInverse_.m.off);
}

Matrix ComponentKeys::componentMatrix(double value) const {
  Vector v = channel_ == Channel::Scale ? Vector{1, 1, 1} : Vector{0, 0, 0};
  at(v, component_) = value;
  switch (channel_) {
  case Channel::Position:
    return Move(v);
  case Channel::Rotation:
    return Rotation(v, order_);
  case Channel::Scale:
  default:
    return Scale(v);
  }
}

const std::array<double, 16> &ComponentKeys::key(double value) {
  if (hasLast_ && std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(last_))
    return key_;
  hasLast_ = true;
  last_ = value;
  if (!shortcuts_ || !moderate(value)) {
    key_ = toSceneMatrixWithoutNegativeZeros(
        multiply(multiply(multiply(placement_, componentMatrix(value)), firstInverse_.m),
                 placementInverse_.m));
    return key_;
  }
  // Below, every number is finite, so a product with a 0 is a zero and
  // leaving it out of a sum changes at most the sign of a zero result; a
  // product with a 1 is the other factor. The keys are written without the
  // signs of zeros, so these products are left out.
  const Matrix &P = placement_;
  if (channel_ == Channel::Position) {
    // key_ keeps the axes, which the full products also give for every value.
    const Vector off = add(add(add(P.off, times(axis(P, component_), value)), firstInverseTurn_),
                           placementInverseTurn_);
    key_[12] = off.x + 0.0;
    key_[13] = off.y + 0.0;
    key_[14] = off.z + 0.0;
    return key_;
  }
  // P * N(value): N's offset is 0, its axes are unit axes but for one (a
  // scale) or two (a rotation about one axis: two of the three axis
  // rotations turn by 0).
  Matrix K = P;
  if (channel_ == Channel::Scale) {
    axis(K, component_) = times(axis(P, component_), value);
  } else {
    const double c = std::cos(value), s = std::sin(value);
    Matrix N;
    if (axis_ == 0)
      N.v2 = {0, c, -s}, N.v3 = {0, s, c};
    else if (axis_ == 1)
      N.v1 = {c, 0, s}, N.v3 = {-s, 0, c};
    else
      N.v1 = {c, -s, 0}, N.v2 = {s, c, 0};
    turnInPlane(K, axis_, N);
  }
  if (firstInverse_.identity && placementInverse_.identity) {
    // The key is P * N: key_ keeps the rest of P, which the full products
    // also give for every value.
    const auto put = [this](int i, const Vector &v) {
      key_[4 * i] = v.x + 0.0;
      key_[4 * i + 1] = v.y + 0.0;
      key_[4 * i + 2] = v.z + 0.0;
    };
    if (channel_ == Channel::Scale) {
      put(component_, axis(K, component_));
    } else {
      put(firstOther(axis_), axis(K, firstOther(axis_)));
      put(secondOther(axis_), axis(K, secondOther(axis_)));
    }
    return key_;
  }
  applyFactor(K, firstInverse_);
  applyFactor(K, placementInverse_);
  key_ = toSceneMatrixWithoutNegativeZeros(K);
  return key_;
}

} // namespace hostmath

// hostmath::ComponentKeys. The full products go through the functions of
// hostmath.cpp, compiled once there, so that they give the same numbers
// for any input (NaN's sign included) as every other caller gets.
#include "hostmath.h"

#include <bit>
#include <cmath>

namespace hostmath {

using hostapi::Matrix;
using hostapi::Vector;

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

// Host matrix arithmetic on hostapi::Matrix, shared by the translators and
// the in-memory host. multiply(a, b) applies b first, then a.
#pragma once

#include "hostapi.h"

#include <array>
#include <cstdint>

namespace hostmath {

// a + b and a * s, component by component.
inline hostapi::Vector add(const hostapi::Vector &a, const hostapi::Vector &b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline hostapi::Vector times(const hostapi::Vector &a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
// The axes of m applied to the direction d: m.v1 * d.x + m.v2 * d.y + m.v3 * d.z.
hostapi::Vector turn(const hostapi::Matrix &m, const hostapi::Vector &d);

hostapi::Matrix multiply(const hostapi::Matrix &a, const hostapi::Matrix &b);
// The affine inverse; the identity when the determinant of the axes is 0.
hostapi::Matrix inverse(const hostapi::Matrix &m);
// Offset v, unit axes.
hostapi::Matrix Move(const hostapi::Vector &v);
// Zero offset, axes (v.x, 0, 0), (0, v.y, 0), (0, 0, v.z).
hostapi::Matrix Scale(const hostapi::Vector &v);
// The product of the three axis rotations of a rotation vector in radians
// under the host's rotation order (0 to 6; any other value counts as 3),
// computed whatever the angles.
hostapi::Matrix axisRotations(const hostapi::Vector &v, std::int32_t order);
// axisRotations, except that the zero vector gives the identity.
hostapi::Matrix Rotation(const hostapi::Vector &v, std::int32_t order);
// Move(pos) * axisRotations(rot, order) * Scale(scale): an object's local
// matrix from its position, rotation and scale.
hostapi::Matrix localMatrix(const hostapi::Vector &pos, const hostapi::Vector &rot,
                            const hostapi::Vector &scale, std::int32_t order);
// Scale(1, 1, -1).
hostapi::Matrix Mirror();
// X axis, 0, Y axis, 0, Z axis, 0, offset, 1.
std::array<double, 16> toSceneMatrix(const hostapi::Matrix &m);
// toSceneMatrix with every -0 element written as 0: the products above give
// -0 for zeros that are plain zeros to the scene.
std::array<double, 16> toSceneMatrixWithoutNegativeZeros(const hostapi::Matrix &m);

// The keys of one animated component of a transform. The component's matrix
// N(value) is Move, Rotation (under the rotation order) or Scale of the
// vector that holds value in the component's place (x, y or z; the others
// 0, or 1 for scale). The key of a value is
//   toSceneMatrixWithoutNegativeZeros(P * N(value) * inverse(N(first)) * inverse(P)),
// the products taken left to right, for the placement P and the first
// sample's value. key() gives these numbers bit for bit, but while every
// number involved is small enough that no product overflows it builds a
// rotation from one sine and cosine, leaves out the products with the zeros
// and ones that N and the two inverses hold (an identity, a turn in the
// plane of two axes), takes what every position key shares once, and
// writes only the axes that change where the key is P * N; otherwise it
// takes the products in full. A value equal in its bits to the one before
// gives the same key. The reference key() returns holds until the next call.
class ComponentKeys {
public:
  enum class Channel { Position, Rotation, Scale };
  // component: 0, 1 or 2 for x, y or z.
  ComponentKeys(Channel channel, int component, std::int32_t order,
                const hostapi::Matrix &placement, double first);
  const std::array<double, 16> &key(double value);

private:
  hostapi::Matrix componentMatrix(double value) const;
  // The known zeros and ones of a right-hand factor: the identity, a turn
  // in the plane of two axes (offset 0, the third axis a unit axis and the
  // other two without a component along it), or any matrix.
  struct Factor {
    hostapi::Matrix m;
    bool identity;
    int planeAxis; // the unit axis of a turn in a plane, or -1
  };
  static Factor factor(const hostapi::Matrix &m);
  // a = multiply(a, b.m)
  static void applyFactor(hostapi::Matrix &a, const Factor &b);

  Channel channel_;
  int component_;
  std::int32_t order_;
  int axis_; // the axis N(value) turns about, for a rotation
  hostapi::Matrix placement_;
  Factor firstInverse_, placementInverse_;
  bool shortcuts_; // the three matrices above are small enough to skip products
  // For a position: what the products with the two inverses add to the
  // offset (the axes are the same for every value and stay in key_).
  hostapi::Vector firstInverseTurn_, placementInverseTurn_;
  bool hasLast_ = false;
  double last_ = 0;
  std::array<double, 16> key_{};
};

} // namespace hostmath

// Host matrix arithmetic on hostapi::Matrix, shared by the translators and
// the in-memory host. multiply(a, b) applies b first, then a.
#pragma once

#include "hostapi.h"

#include <array>
#include <cstdint>

namespace hostmath {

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

} // namespace hostmath

// Animation export: position, rotation and scale tracks sampled every 1/30 s
// into "fbx_animation" nodes.
#pragma once

#include "hostapi.h"

#include <array>
#include <memory>
#include <vector>

class Exporter;
namespace kel {
class FBXAnimation;
}

using TrackList = std::vector<hostapi::Track *>;

void classifyTrack(hostapi::Track *track, TrackList &scale, TrackList &rotation,
                   TrackList &position);

std::vector<std::shared_ptr<kel::FBXAnimation>>
buildAnimations(Exporter &exporter, const char *ownerName, TrackList tracks, const char *label,
                std::int32_t rotationOrder, const hostapi::Vector &position,
                const hostapi::Vector &rotation, const hostapi::Vector &scale, bool camera);

void exportAnimations(Exporter &exporter, const char *ownerName, TrackList tracks,
                      const char *label, std::int32_t rotationOrder,
                      const hostapi::Vector &position, const hostapi::Vector &rotation,
                      const hostapi::Vector &scale);

// Host matrix arithmetic shared by the translators. multiply(a, b) applies b
// first, then a.
namespace hostmath {

hostapi::Matrix multiply(const hostapi::Matrix &a, const hostapi::Matrix &b);
// The affine inverse; the identity when the determinant of the axes is 0
// (invertMatrix).
hostapi::Matrix inverse(const hostapi::Matrix &m);
// Offset v, unit axes.
hostapi::Matrix Move(const hostapi::Vector &v);
// Zero offset, axes (v.x, 0, 0), (0, v.y, 0), (0, 0, v.z).
hostapi::Matrix Scale(const hostapi::Vector &v);
// A rotation vector in radians under the host's rotation order (0 to 6; any
// other value counts as 3). The zero vector gives the identity.
hostapi::Matrix Rotation(const hostapi::Vector &v, std::int32_t order);
// Scale(1, 1, -1).
hostapi::Matrix Mirror();
// X axis, 0, Y axis, 0, Z axis, 0, offset, 1.
std::array<double, 16> toSceneMatrix(const hostapi::Matrix &m);

} // namespace hostmath

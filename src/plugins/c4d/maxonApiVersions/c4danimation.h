// Animation export: position, rotation and scale tracks sampled every 1/30 s
// into "fbx_animation" nodes.
#pragma once

#include "hostapi.h"

#include <array>
#include <memory>
#include <vector>

class ExporterState;
namespace kel {
class FBXAnimation;
}

using TrackList = std::vector<hostapi::Track *>;

// The three lists share one type, so swapped arguments still compile: the order is scale,
// rotation, position.
void classifyTrack(hostapi::Track *track, TrackList &scale, TrackList &rotation,
                   TrackList &position);

// exportCamera calls this once per track list, with the camera's own position, rotation and scale,
// and adds each returned node to the camera before the scene is asked to accept it.
std::vector<std::shared_ptr<kel::FBXAnimation>>
buildAnimations(ExporterState &exporter, const char *ownerName, TrackList tracks, const char *label,
                std::int32_t rotationOrder, const hostapi::Vector &position,
                const hostapi::Vector &rotation, const hostapi::Vector &scale, bool camera);

void exportAnimations(ExporterState &exporter, const char *ownerName, TrackList tracks,
                      const char *label, std::int32_t rotationOrder,
                      const hostapi::Vector &position, const hostapi::Vector &rotation,
                      const hostapi::Vector &scale);

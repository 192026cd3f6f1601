// Stub until the animation export lands.
#include "c4danimation.h"

#include "LightAnimation.h"

void classifyTrack(hostapi::Track *, TrackList &, TrackList &, TrackList &) {}
std::vector<std::shared_ptr<kel::FBXAnimation>> buildAnimations(Exporter &, const char *, TrackList, const char *, std::int32_t, const hostapi::Vector &, const hostapi::Vector &, const hostapi::Vector &, bool) { return {}; }
void exportAnimations(Exporter &, const char *, TrackList, const char *, std::int32_t, const hostapi::Vector &, const hostapi::Vector &, const hostapi::Vector &) {}

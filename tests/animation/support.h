// Shared fixture of the animation tests: an in-memory document, an exporter
// on it, and (when asked) a wrapper whose text scene writer writes to memory.
#pragma once

#include "memhost.h"
#include "memory_scene.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace animtest {

// The in-memory document, its exporter and the memory writer
// (tests/common/memory_scene.h); open() makes the wrapper.
using Scene = testsupport::MemoryScene;

// A matrix as the writer prints the elements of a matrix array: "%g " each.
inline std::string keyText(const double *m) {
  std::string out;
  char number[64];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(number, sizeof number, "%g ", m[i]);
    out += number;
  }
  return out;
}
inline std::string keyText(const std::array<double, 16> &m) {
  return keyText(m.data());
}
// Expected matrices: exact zeros are written as 0, never as -0.
inline std::string keyText(std::initializer_list<double> m) {
  std::array<double, 16> a{};
  std::size_t i = 0;
  for (double e : m)
    a[i++] = e + 0.0;
  return keyText(a.data());
}

// The scene matrix of a pure translation.
inline std::string moveText(double x, double y, double z) {
  return keyText({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
}

// A track with keys (seconds, value) and the parameter 904 set.
inline memhost::MemTrack &addTrack(memhost::MemObject &owner, std::int32_t channel,
                                   std::int32_t component, const std::string &name,
                                   std::initializer_list<std::pair<double, double>> keys) {
  memhost::MemTrack &track = owner.addTrack(channel, component, name);
  track.setInt(hostapi::kTrackEnabled, 1);
  for (const auto &[seconds, value] : keys)
    track.addKey(seconds, value);
  return track;
}

} // namespace animtest

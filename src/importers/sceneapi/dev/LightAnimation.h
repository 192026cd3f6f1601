// Animation nodes: kel::Animation and the sampled-transform node
// kel::FBXAnimation, written as an "fbx_animation" block.
#pragma once

#include "LightNode.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel {

class Animation : public LightNode {
public:
  using LightNode::LightNode;
};

class FBXAnimation : public Animation {
public:
  FBXAnimation(std::string name, bool interpolate, float startTime, float duration);

  int applyTo(kelSceneapi_oo &wrapper) override;

  void setFolder(const std::string &folder) { folder_ = folder; }
  // Appends the time stamp (milliseconds after the start time) and a copy of
  // the matrix (scene matrix order).
  void addKey(std::int32_t timeStamp, const double *m16);
  void addKey(std::int32_t timeStamp, const std::array<double, 16> &m) {
    timeStamps_.push_back(timeStamp);
    matrices_.push_back(m);
  }
  // Room for n keys without moving the ones added.
  void reserveKeys(std::size_t n);

  const std::string &folder() const { return folder_; }
  float startTime() const { return startTime_; }
  float duration() const { return duration_; }
  bool interpolate() const { return interpolate_; }
  const std::vector<std::int32_t> &timeStamps() const { return timeStamps_; }
  const std::vector<std::array<double, 16>> &matrices() const { return matrices_; }

protected:
  std::string folder_;
  float startTime_;
  float duration_;
  std::vector<std::int32_t> timeStamps_;
  std::vector<std::array<double, 16>> matrices_;
  bool interpolate_;
};

} // namespace kel

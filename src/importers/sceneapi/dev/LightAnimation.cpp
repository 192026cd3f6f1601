// kel::FBXAnimation: sampled transforms written as an "fbx_animation" block.
#include "LightAnimation.h"

#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <algorithm>

namespace kel {

FBXAnimation::FBXAnimation(std::string name, bool interpolate, float startTime, float duration)
    : Animation(std::move(name)), startTime_(startTime), duration_(duration),
      interpolate_(interpolate) {}

void FBXAnimation::addKey(std::int32_t timeStamp, const double *m16) {
  timeStamps_.push_back(timeStamp);
  // The new matrix starts as sixteen zeros, so a null m16 still adds a key, with an all-zero
  // matrix, and both arrays stay the same length.
  std::array<double, 16> &m = matrices_.emplace_back();
  if (m16)
    std::copy(m16, m16 + 16, m.begin());
}

// Here n is the total, not an addition: with 10 keys stored, reserveKeys(15) guarantees room for 5
// more.
void FBXAnimation::reserveKeys(std::size_t n) {
  timeStamps_.reserve(n);
  matrices_.reserve(n);
}

int FBXAnimation::applyTo(kelSceneapi_oo &wrapper) {
  kelScene_api *api = wrapper.getApi();
  if (!api)
    return 0;
  // The result only decides the return value; the attributes and endAnimation follow either way.
  bool opened = api->beginAnimation("fbx_animation", name_.c_str());
  wrapper.setFloat("start_time", startTime_);
  wrapper.setFloat("duration", duration_);
  // Entry i of both arrays forms one key. A mismatch is reported, yet both are still written.
  if (timeStamps_.size() != matrices_.size())
    wrapper.error("Number of timestamps(" + std::to_string(timeStamps_.size()) +
                  ") does not match number of matrices(" + std::to_string(matrices_.size()) + ")");
  wrapper.setIntArray("timestamps", timeStamps_);
  wrapper.setMatrixArray("matrices", matrices_);
  wrapper.setBool("interpolate", interpolate_ ? 1 : 0);
  wrapper.setString("folder", folder_);
  wrapper.getApi()->endAnimation();
  return opened ? 1 : 0;
}

} // namespace kel

// kel::LightCamera: one camera block, with the scene's environment shader as
// its "reflection map".
#include "LightCamera.h"

#include "LightAnimation.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <algorithm>

namespace kel {

LightCamera::LightCamera(std::string name) : LightNode(std::move(name)) {}

LightCamera::~LightCamera() = default;

void LightCamera::setPosition(float x, float y, float z) {
  position_ = {x, y, z};
}

void LightCamera::setDirection(float x, float y, float z) {
  direction_ = {x, y, z};
}

void LightCamera::setUp(float x, float y, float z) {
  up_ = {x, y, z};
}

// Going back to mode 0 makes this value win over an earlier setFov4, whose numbers stay stored but
// are not written.
void LightCamera::setFov(float degrees) {
  fov_ = degrees;
  fovMode_ = 0;
}

// Null keeps whatever matrix was set before. The flag is needed because matrix_ starts as all
// zeros, which is no usable placement.
void LightCamera::setMatrix(const double *m16) {
  if (!m16)
    return;
  std::copy(m16, m16 + 16, matrix_.begin());
  hasMatrix_ = true;
}

// Null is dropped here because applyTo dereferences each entry unchecked.
void LightCamera::addAnimation(std::shared_ptr<Animation> animation) {
  if (animation)
    animations_.push_back(std::move(animation));
}

ShaderText *LightCamera::writeEnvironment(kelSceneapi_oo &wrapper) {
  kelScene_api *api = wrapper.getApi();
  if (!api)
    return nullptr;
  api->beginShader(nullptr, "kel_envmap");
  wrapper.setString("texture", "startup.hdr");
  wrapper.setInt("format", 3);
  wrapper.setFloat("radius", 25.0f);
  // Fetched while the shader block is still open; applyTo needs it for the camera's "reflection
  // map".
  ShaderText *environment = wrapper.getApi()->lastShader();
  wrapper.endShader();
  return environment;
}

int LightCamera::applyTo(kelSceneapi_oo &wrapper) {
  kelScene_api *api = wrapper.getApi();
  if (!api)
    return 0;
  // A camera refused because another exclusive block is open writes nothing,
  // so none of its lines lands in that block.
  if (!api->beginCamera(name_.c_str()))
    return 0;

  if (projectionMode_ == 1) {
    wrapper.setString("projection", "orthographic");
    api->setAttribute("window", ValueKind::Float4Alt, window_.data());
  } else {
    wrapper.setString("projection", "perspective");
    // A mode other than 0 or 1 writes no field of view at all.
    if (fovMode_ == 1)
      api->setAttribute("fov4", ValueKind::Float4Alt, fov4_.data());
    else if (fovMode_ == 0)
      wrapper.setFloat("fov", fov_);
  }

  // The shader has to be written before the attribute that refers to it. The attribute takes the
  // address of the pointer, not the pointer itself.
  ShaderText *environment = writeEnvironment(wrapper);
  wrapper.getApi()->setAttribute("reflection map", ValueKind::Shader, &environment);

  wrapper.setDouble3("position", position_.data());
  wrapper.setDouble3("direction", direction_.data());
  if (hasLookAt_)
    wrapper.setDouble3("look_at", lookAt_.data());
  wrapper.setDouble3("up", up_.data());

  // Both planes start at -1, so nothing is written unless they were set: 0.1 and 1000 pass, 10 and
  // 5 do not.
  if (clipNear_ > 0 && clipFar_ > 0 && clipNear_ < clipFar_) {
    const float clipping[2] = {clipNear_, clipFar_};
    wrapper.getApi()->setAttribute("clipping", ValueKind::Float2, clipping);
  }

  for (const std::shared_ptr<Animation> &animation : animations_)
    wrapper.apply(*animation);
  // Animations take precedence: the fixed matrix is written only when there are none.
  if (animations_.empty() && hasMatrix_)
    wrapper.transform(matrix_.data());

  wrapper.getApi()->endCamera();
  return 1;
}

} // namespace kel

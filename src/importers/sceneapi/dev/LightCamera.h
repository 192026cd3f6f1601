// kel::LightCamera: one camera with its projection, field of view, placement
// or animations, and the scene's environment ("kel_envmap", "startup.hdr").
#pragma once

#include "LightNode.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

struct ShaderText;

namespace kel {

class Animation;

class LightCamera : public LightNode {
public:
  explicit LightCamera(std::string name);

  int applyTo(kelSceneapi_oo &wrapper) override;
  ~LightCamera() override;
  virtual ShaderText *writeEnvironment(kelSceneapi_oo &wrapper);

  void setPosition(float x, float y, float z);
  void setDirection(float x, float y, float z);
  void setUp(float x, float y, float z);
  void setFov(float degrees);
  void setMatrix(const double *m16);
  void setProjection(int mode) { projectionMode_ = mode; }
  // Not used by the camera export; a node filled through them writes
  // "look_at", "fov4", "window" and "clipping" by the same rules.
  void setLookAt(float x, float y, float z) {
    lookAt_ = {x, y, z};
    hasLookAt_ = true;
  }
  void setFov4(const std::array<float, 4> &fov4) {
    fov4_ = fov4;
    fovMode_ = 1;
  }
  void setFovMode(int mode) { fovMode_ = mode; }
  void setWindow(const std::array<float, 4> &window) { window_ = window; }
  void setClipping(float nearPlane, float farPlane) {
    clipNear_ = nearPlane;
    clipFar_ = farPlane;
  }
  void addAnimation(std::shared_ptr<Animation> animation);

  const std::vector<std::shared_ptr<Animation>> &animations() const { return animations_; }

protected:
  std::array<double, 3> position_{0, 0, 0};
  std::array<double, 3> direction_{0, 0, -1};
  std::array<double, 3> lookAt_{0, 0, -1};
  std::array<double, 3> up_{0, 1, 0};
  float fov_ = 60.0f;
  std::array<float, 4> fov4_{};
  std::array<float, 4> window_{};
  float clipNear_ = -1.0f;
  float clipFar_ = -1.0f;
  std::vector<std::shared_ptr<Animation>> animations_;
  bool hasMatrix_ = false;
  bool hasLookAt_ = false;
  std::array<double, 16> matrix_{};
  int projectionMode_ = 0;
  int fovMode_ = 0;
};

} // namespace kel

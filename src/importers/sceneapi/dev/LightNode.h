// Scene nodes: kel::LightNode, the option module base kel::LightModule and
// the default real-time options module kel::DefaultRTModule ("kelrtopt.so").
#pragma once

#include <cstdint>
#include <string>

namespace kel {

class kelSceneapi_oo;

class LightNode {
public:
  explicit LightNode(std::string name) : name_(std::move(name)) {}
  virtual int applyTo(kelSceneapi_oo &wrapper) = 0; // emits the node
  virtual void touch() {}                           // no-op, kept for the slot order
  virtual int isDirty() { return 0; }               // yields false, kept for the slot order
  virtual ~LightNode() = default;

  const std::string &name() const { return name_; }

protected:
  std::string name_;
};

class LightModule : public LightNode {
public:
  using LightNode::LightNode;
  // beginLoad(name), writeAttributes, endLoad.
  int applyTo(kelSceneapi_oo &wrapper) override;
  virtual void writeAttributes(kelSceneapi_oo &wrapper) = 0;
};

class DefaultRTModule : public LightModule {
public:
  DefaultRTModule();

  void setImportMode(bool v) { importMode_ = v; }
  void setMergeGroups(bool v) { mergeGroups_ = v; }
  void setMergeObjects(bool v) { mergeObjects_ = v; }
  void setUpVector(std::int32_t v) { upVector_ = v; }
  void setMeterScale(float v) { meterScale_ = v; }
  void setKeepOriginal(bool v) { keepOriginal_ = v; }
  void setCenterGeometry(bool v) { centerGeometry_ = v; }
  void setSnapToGround(bool v) { snapToGround_ = v; }
  void setAdjustCamera(bool v) { adjustCamera_ = v; }
  void setAdjustEnvironment(bool v) { adjustEnvironment_ = v; }
  void setExt(bool v) { ext_ = v; }

  void writeAttributes(kelSceneapi_oo &wrapper) override;

protected:
  bool importMode_ = true;
  bool mergeGroups_ = true;
  bool mergeObjects_ = true;
  std::int32_t upVector_ = 0;
  float meterScale_ = 1.0f;
  bool keepOriginal_ = false;
  bool centerGeometry_ = true;
  bool snapToGround_ = false;
  bool adjustCamera_ = true;
  bool adjustEnvironment_ = true;
  std::string useCamera_; // "import_use_camera": no setter, written only when not empty
  bool ext_ = true;
};

} // namespace kel

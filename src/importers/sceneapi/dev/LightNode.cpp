// kel::LightModule and the default real-time options module "kelrtopt.so".
#include "LightNode.h"

#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

namespace kel {

// Sends an option module to the scene API as one beginLoad/endLoad block, with writeAttributes
// filling in the options between the two calls. The result is 1 when beginLoad succeeded and 0
// when it did not or when the wrapper has no API.
int LightModule::applyTo(kelSceneapi_oo &wrapper) {
  kelScene_api *api = wrapper.getApi();
  if (!api)
    return 0;
  bool opened = api->beginLoad(name_.c_str());
  writeAttributes(wrapper);
  wrapper.getApi()->endLoad();
  return opened ? 1 : 0;
}

DefaultRTModule::DefaultRTModule() : LightModule("kelrtopt.so") {}

void DefaultRTModule::writeAttributes(kelSceneapi_oo &wrapper) {
  wrapper.setBool("import_mode", importMode_ ? 1 : 0);
  wrapper.setBool("import_merge_groups", mergeGroups_ ? 1 : 0);
  wrapper.setBool("import_merge_objects", mergeObjects_ ? 1 : 0);
  wrapper.setInt("import_up_vector", upVector_);
  wrapper.setFloat("meter_scale", meterScale_);
  wrapper.setBool("import_keep_original", keepOriginal_ ? 1 : 0);
  wrapper.setBool("import_center_geometry", centerGeometry_ ? 1 : 0);
  wrapper.setBool("import_snap_to_ground", snapToGround_ ? 1 : 0);
  wrapper.setBool("import_adjust_camera", adjustCamera_ ? 1 : 0);
  wrapper.setBool("import_adjust_environment", adjustEnvironment_ ? 1 : 0);
  // useCamera_ is protected, so only a derived class can fill it; while it is empty the option is
  // left out altogether.
  if (!useCamera_.empty())
    wrapper.setString("import_use_camera", useCamera_);
  wrapper.setBool("ext", ext_ ? 1 : 0);
}

} // namespace kel

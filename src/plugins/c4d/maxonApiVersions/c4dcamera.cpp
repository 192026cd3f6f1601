// Camera export: every camera object of the document, in pre-order, becomes
// one camera block with its field of view, its world placement in the
// renderer's mirrored frame, the environment and its own animation.
#include "c4dcamera.h"

#include "LightAnimation.h"
#include "LightCamera.h"
#include "c4danimation.h"
#include "c4dcontext.h"
#include "host_ids.h"
#include "hostmath.h"
#include "kelSceneapi_oo.h"

#include <string>

void collectCameras(ExporterState &exporter, hostapi::Object *object, CameraList &cameras) {
  if (!object)
    return;
  if (object->getType() == hostapi::kObjectCamera)
    cameras.push_back(object);
  for (hostapi::Object *child = object->down(); child; child = child->next())
    collectCameras(exporter, child, cameras);
}

void exportCamera(ExporterState &exporter, hostapi::Object *camera) {
  if (!camera || !exporter.wrapper)
    return;

  // Field of view in radians; unreadable reads as 0.
  double fovValue = 0;
  if (!camera->getFloat(hostapi::kCameraFov, fovValue))
    fovValue = 0;
  const float fovRadians = static_cast<float>(fovValue);

  const std::int32_t order = camera->rotationOrder();
  const hostapi::Vector position = camera->getAbsPos();
  const hostapi::Vector rotation = camera->getAbsRot();
  const hostapi::Vector scale = camera->getAbsScale();
  // The global matrix seen through the z mirror of the renderer's frame.
  const auto placement = hostmath::toSceneMatrixWithoutNegativeZeros(
      hostmath::multiply(hostmath::Mirror(), camera->getMg()));

  hostapi::CString text(camera->getName().getCStringCopy());
  const std::string name = text && *text.get() ? std::string(text.get()) : "Camera";

  const float degrees =
      static_cast<float>(static_cast<double>(fovRadians) * 0.3183098861837907 * 180.0);

  kel::LightCamera node(name);
  node.setPosition(0, 0, 0);
  node.setDirection(0, 0, 1);
  node.setUp(0, 1, 0);
  node.setFov(degrees);
  node.setMatrix(placement.data());
  node.setProjection(0);

  std::int64_t animationNodes = 0;
  TrackList scaleTracks, rotationTracks, positionTracks;
  for (hostapi::Track *track = camera->firstTrack(); track; track = track->next())
    classifyTrack(track, scaleTracks, rotationTracks, positionTracks);
  const std::pair<TrackList *, const char *> channels[] = {
      {&scaleTracks, "Camera Scale"},
      {&rotationTracks, "Camera Rotation"},
      {&positionTracks, "Camera Position"},
  };
  for (const auto &[tracks, label] : channels) {
    for (auto &animation : buildAnimations(exporter, name.c_str(), *tracks, label, order, position,
                                           rotation, scale, true)) {
      node.addAnimation(std::move(animation));
      ++animationNodes;
    }
  }

  // A camera refused by the scene (another exclusive block open) wrote nothing.
  if (exporter.wrapper->apply(node) == 0)
    return;
  ++exporter.report.cameras;
  exporter.report.animationNodes += animationNodes;
}

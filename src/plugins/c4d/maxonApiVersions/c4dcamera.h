// Camera export: every camera object, before the root group, with its field
// of view, mirrored world placement, environment and animation.
#pragma once

#include "hostapi.h"

#include <vector>

class Exporter;

using CameraList = std::vector<hostapi::Object *>;

void collectCameras(Exporter &exporter, hostapi::Object *object, CameraList &cameras);
void exportCamera(Exporter &exporter, hostapi::Object *camera);

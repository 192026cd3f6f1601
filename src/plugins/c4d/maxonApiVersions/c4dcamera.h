// Camera export: every camera object, before the root group, with its field
// of view, mirrored world placement, environment and animation.
#pragma once

#include "hostapi.h"

#include <vector>

class ExporterState;

using CameraList = std::vector<hostapi::Object *>;

void collectCameras(ExporterState &exporter, hostapi::Object *object, CameraList &cameras);
void exportCamera(ExporterState &exporter, hostapi::Object *camera);

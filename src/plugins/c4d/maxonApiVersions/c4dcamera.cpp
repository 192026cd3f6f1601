// Stub until the camera export lands.
#include "c4dcamera.h"

void collectCameras(Exporter &, hostapi::Object *, CameraList &) {}
void exportCamera(Exporter &, hostapi::Object *) {}

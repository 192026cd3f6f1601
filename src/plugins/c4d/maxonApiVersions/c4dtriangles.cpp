// Stub until the mesh, light and hair translators land.
#include "c4dtriangles.h"

void exportPolygonObject(Exporter &, hostapi::Object *, TextureTagList) {}
void exportLight(Exporter &, const char *, hostapi::Object *) {}
void exportHairCurves(Exporter &, hostapi::Object *, TextureTagList) {}

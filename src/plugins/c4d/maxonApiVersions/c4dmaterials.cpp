// Stub until the material translator lands.
#include "c4dmaterials.h"

bool MaterialDescriptionLess::operator()(const MaterialDescription &, const MaterialDescription &) const { return false; }
hostapi::Vector objectDisplayColor(const hostapi::Object &) { return {0.65, 0.65, 0.65}; }
bool readTextureTag(Exporter &, hostapi::Tag &, MaterialDescription &) { return false; }
bool readStandardMaterial(Exporter &, hostapi::Material &, MaterialDescription &) { return false; }
bool readShader(Exporter &, hostapi::Node *, MaterialDescription &) { return false; }
void emitMaterial(Exporter &, const MaterialDescription &) {}
hostapi::Matrix invertMatrix(const hostapi::Matrix &) { return {}; }

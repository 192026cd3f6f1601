// Materials and textures: texture tags and standard materials reduced to a
// MaterialDescription, and written as "kel_diffuse" or "kel_advanced" shaders
// with an optional "texture2_rgb" texture, under stable registry names.
#pragma once

#include "c4dcontext.h"
#include "hostapi.h"

hostapi::Vector objectDisplayColor(const hostapi::Object &object);
// Copies a material name into the description's 1024-byte field; a longer
// name is cut at a UTF-8 character boundary and reported once per command.
void copyMaterialName(ExporterState &exporter, char (&name)[1024], const hostapi::String &text);
bool readTextureTag(ExporterState &exporter, hostapi::Tag &tag, MaterialDescription &description);
bool readStandardMaterial(ExporterState &exporter, hostapi::Material &material,
                          MaterialDescription &description);
bool readShader(ExporterState &exporter, hostapi::Node *shader, MaterialDescription &description);
// Writes the shaders and the material into the open scene object.
void emitMaterial(ExporterState &exporter, const MaterialDescription &description);

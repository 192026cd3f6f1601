// Materials and textures: texture tags and standard materials reduced to a
// MaterialDescription, and written as "kel_diffuse" or "kel_advanced" shaders
// with an optional "texture2_rgb" texture, under stable registry names.
#pragma once

#include "hostapi.h"

#include <map>
#include <string>

class Exporter;

struct MaterialDescription {
  char name[1024] = {0};
  double diffuse[3] = {0.65, 0.65, 0.65};
  double specular[3] = {0, 0, 0};
  std::string texturePath;
  hostapi::Matrix textureMatrix; // identity
  hostapi::Tag *textureTag = nullptr;
  double offsetU = 0, offsetV = 0;
  double tilesU = 1, tilesV = 1;
  bool wrap = true;
  std::int32_t projection = 0;
  // Set when the bitmap's file was not found on disk and texturePath is the
  // path as stored; only reported, takes no part in the ordering.
  bool textureMissing = false;
};

// Orders by name, diffuse r, g, b, texturePath, offsets, tiles, wrap.
// Specular, textureMatrix, textureTag and projection take no part.
struct MaterialDescriptionLess {
  bool operator()(const MaterialDescription &a, const MaterialDescription &b) const;
};

// Material name (or "Display color") -> description -> number.
using MaterialRegistry =
    std::map<std::string, std::map<MaterialDescription, int, MaterialDescriptionLess>>;

hostapi::Vector objectDisplayColor(const hostapi::Object &object);
// Copies a material name into the description's 1024-byte field; a longer
// name is cut at a UTF-8 character boundary and reported once per command.
void copyMaterialName(Exporter &exporter, char (&name)[1024], const hostapi::String &text);
bool readTextureTag(Exporter &exporter, hostapi::Tag &tag, MaterialDescription &description);
bool readStandardMaterial(Exporter &exporter, hostapi::Material &material,
                          MaterialDescription &description);
bool readShader(Exporter &exporter, hostapi::Node *shader, MaterialDescription &description);
// Writes the shaders and the material into the open scene object.
void emitMaterial(Exporter &exporter, const MaterialDescription &description);
// Adds a line to the exporter's report, once per distinct text.
void reportWarning(Exporter &exporter, const std::string &text);
// Affine inverse; the identity when the determinant of the axes is 0
// (hostmath::inverse).
hostapi::Matrix invertMatrix(const hostapi::Matrix &m);

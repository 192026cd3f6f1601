// Mesh extraction (one scene object per material part), lights as emissive
// octahedra, and hair objects as curve sets.
#pragma once

#include "c4dmaterials.h"
#include "c4dstructure.h"
#include "hostapi.h"

#include <cstdint>
#include <set>
#include <vector>

class Exporter;

// Scratch arrays of the mesh translator, owned by the exporter and reused
// with their capacity for every part.
struct MeshBuffers {
  std::vector<float> vertices;
  std::vector<float> normals;
  std::vector<float> uvs;
  std::vector<std::int32_t> triangles;
  std::vector<std::int32_t> trianglesNorm;
  std::vector<std::int32_t> trianglesUv;
  void clear() {
    vertices.clear();
    normals.clear();
    uvs.clear();
    triangles.clear();
    trianglesNorm.clear();
    trianglesUv.clear();
  }
};

void exportPolygonObject(Exporter &exporter, hostapi::Object *object, TextureTagList tags);
void exportLight(Exporter &exporter, const char *name, hostapi::Object *object);
void exportHairCurves(Exporter &exporter, hostapi::Object *object, TextureTagList tags);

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

  // The mesh translator grows these buffers to the largest part it has met
  // and counts what each part fills, so that a part never pays for zeroing
  // memory it then overwrites; their sizes are therefore no part's counts.
  //
  // Working state of the mesh translator, kept here so that it too is reused
  // with its capacity: host point index -> vertex index of the current part
  // (-1 when not yet met), the points met in the current part, and per
  // polygon flags for the polygons already emitted and the candidates of the
  // current part. clear() leaves them alone.
  std::vector<std::int32_t> vertexMap;
  std::vector<std::int32_t> partPoints;
  std::vector<std::uint8_t> assigned;
  std::vector<std::uint8_t> candidates;

  void clear() {
    vertices.clear();
    normals.clear();
    uvs.clear();
    triangles.clear();
    trianglesNorm.clear();
    trianglesUv.clear();
  }
};

// `progressShare`: the part of the progress range the mesh accounts for,
// starting at the exporter's `progressValue`. Parts of at least
// kPartProgressPolygons polygons show their way through it on the host's
// status bar (0: no reports); the scene output is the same either way.
constexpr std::int32_t kPartProgressPolygons = 100000;
void exportPolygonObject(Exporter &exporter, hostapi::Object *object, TextureTagList tags,
                         float progressShare = 0);
void exportLight(Exporter &exporter, const char *name, hostapi::Object *object);
void exportHairCurves(Exporter &exporter, hostapi::Object *object, TextureTagList tags);

// The exporter: the one object behind the plugin's three commands, and the
// state every translator receives.
#pragma once

#include "c4dmaterials.h"
#include "c4dtriangles.h"
#include "hostapi.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kel {
class kelSceneapi_oo;
}

// What a command tells the artist when it is done. Counted by the
// translators; printed on the host console by the exporter after each flow.
struct ExportReport {
  std::string destination; // file path, or the renderer reached
  std::int64_t objects = 0;
  std::int64_t meshes = 0; // scene objects with "triangles" geometry from polygon objects
  std::int64_t triangles = 0;
  std::int64_t materials = 0; // material blocks written
  std::int64_t textures = 0;  // texture shaders written
  std::int64_t lights = 0;
  std::int64_t hairObjects = 0;
  std::int64_t cameras = 0;
  std::int64_t animationNodes = 0;
  std::vector<std::string> warnings;
  bool failed = false;
  std::string failure; // why nothing (or not everything) was sent
  void clear() { *this = ExportReport(); }
};

class Exporter {
public:
  Exporter() = default;
  Exporter(const Exporter &) = delete;
  Exporter &operator=(const Exporter &) = delete;

  bool runRender(hostapi::Document *doc);
  bool runUpdate(hostapi::Document *doc);
  bool runExport(hostapi::Document *doc);
  void exportDocument(hostapi::Document *doc);

  // Exporter state handed to the translators.
  MeshBuffers meshBuffers;
  std::string documentFolder;
  MaterialRegistry materialRegistry;
  kel::kelSceneapi_oo *wrapper = nullptr;
  float progressValue = 0;
  hostapi::Document *document = nullptr;
  bool updateMode = false;
  std::set<std::uint64_t> updateSet;

  ExportReport report;
};

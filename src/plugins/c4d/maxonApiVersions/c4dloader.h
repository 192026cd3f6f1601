// The exporter: the one object behind the plugin's three commands, and the
// state every translator receives.
#pragma once

#include "c4dmaterials.h"
#include "c4dtriangles.h"
#include "hostapi.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class kelScene_api;
struct SyncChanges;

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
  std::int64_t namesShortened = 0; // names cut to fit a 1024-byte name buffer
  // Material names already counted in namesShortened: a material is read and
  // written again for every part that carries it, and counts once.
  std::set<std::string> shortenedMaterialNames;
  std::vector<std::string> warnings;
  bool failed = false;
  std::string failure;         // why nothing (or not everything) was sent
  bool nothingWritten = false; // an abandoned export left its target as it was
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

  // The live sync's Update of what changed (c4dsync.h): the changes' update
  // set instead of the selection. True when the renderer took it.
  bool runSyncUpdate(hostapi::Document *doc, const SyncChanges &changes);

  // Exporter state handed to the translators.
  MeshBuffers meshBuffers;
  std::string documentFolder;
  MaterialRegistry materialRegistry;
  kel::kelSceneapi_oo *wrapper = nullptr;
  float progressValue = 0;
  hostapi::Document *document = nullptr;
  bool updateMode = false;
  std::set<std::uint64_t> updateSet;
  // An Update of the live sync: the update set is given (not the selection),
  // and an empty one sends no mesh at all.
  bool syncMode = false;

  ExportReport report;

  // The scene API of the export under way, or null.
  kelScene_api *sceneApi() const;
  // Records in the report that a name did not fit its buffer and was cut to
  // `shortened`; `what` says whose name it was ("object", "material", ...).
  void noteShortenedName(const char *what, const char *shortened, std::size_t originalLength);
  // The host's status bar: the running progress value (0 to 1) and the name of
  // the element being sent (null: still the last one named). The host is told
  // only when the whole percentage changes.
  void reportStatus(const char *text, float value);
  // Progress inside one element that takes long (a big mesh): `value` goes to
  // the host's status bar only; the scene's progress lines and
  // `progressValue` stay as the walk reports them. Until the walk itself
  // passes it, later status values show no less than this one, so that the
  // bar does not run back when the walk resumes below it (the children of a
  // polygon object start where the object started).
  void reportStatusWithin(float value);

private:
  int lastStatusPercent_ = -1;
  float statusHold_ = 0; // the highest value reportStatusWithin showed in this export
  std::string statusName_;
  void printReport(const char *command);
};

// The scene name of a document: its file name without the last extension
// ("a.b.c4d" gives "a.b", "scene" stays whole), "untitled" when it has none.
std::string documentSceneName(const hostapi::Document &doc);

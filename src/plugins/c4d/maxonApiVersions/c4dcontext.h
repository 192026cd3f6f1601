// The exporter state the translators receive, apart from the flows that set
// it up (Exporter, c4dloader): the scene API of the export under way, the
// document and its folder, the mesh translator's buffers (c4dmeshfill.h),
// the material registry, the progress, the update set and the report. With it,
// the helpers every translator shares: warnings, shortened names, the status
// bar, the tag classifier and the typed scene attributes.
#pragma once

#include "hostapi.h"
#include "kelScene_api.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kel {
class kelSceneapi_oo;
}
struct MeshBuffers;

// What a command tells the artist when it is done. Counted by the
// translators; printed on the host console by the exporter after each flow.
struct ExportReport {
  std::string destination; // file path, or the renderer reached
  std::int64_t objects = 0;
  std::int64_t meshes = 0; // scene objects with "triangles" geometry from polygon objects
  std::int64_t triangles = 0;
  std::int64_t materials = 0; // material blocks written
  std::int64_t textures = 0;  // texture shaders written
  // The distinct materials among `materials` (a material is written again for
  // every part that carries it) and the distinct files among `textures`.
  std::unordered_set<std::string> materialNames; // only counted
  std::set<std::string> textureFiles;
  // The bounding boxes of what was sent, in the document's frame and units:
  // the meshes and hair, and apart from them the lights' stand-in meshes.
  struct Extent {
    bool present = false;
    hostapi::Vector min, max;
    void extend(const hostapi::Vector &p) {
      if (!present) {
        min = max = p;
        present = true;
        return;
      }
      min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
      max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
    }
  };
  Extent geometry;
  Extent lightExtent;
  // Texture paths written whose file was not found on disk.
  std::set<std::string> missingTextureFiles;
  std::int64_t lights = 0;
  std::int64_t hairObjects = 0;
  std::int64_t cameras = 0;
  std::int64_t animationNodes = 0;
  std::int64_t namesShortened = 0; // names cut to fit a 1024-byte name buffer
  // Material names already counted in namesShortened: a material is read and
  // written again for every part that carries it, and counts once.
  std::set<std::string> shortenedMaterialNames;
  // Each distinct warning's text, and beside it (same index) its stable
  // code and the element it concerns.
  std::vector<std::string> warnings;
  struct WarningTag {
    std::string code;
    std::string object;
  };
  std::vector<WarningTag> warningTags;
  bool failed = false;
  std::string failure;         // why nothing (or not everything) was sent
  bool nothingWritten = false; // an abandoned export left its target as it was
  bool cancelled = false;      // the user stopped the command; `failure` says what is left
  // Render and Update: what the renderer reached shows after the scene went
  // ("confirmed: ..."), lines that name the renderer, and whether the
  // delivery stays unconfirmed (a warning).
  std::string delivery;
  std::vector<std::string> rendererLines;
  bool unconfirmed = false;
  // The same in figures: the renderer reached (port 0: none), and the
  // delivery ("confirmed", "unconfirmed", "not delivered"; empty: nothing sent).
  std::string rendererVersion;
  std::int64_t rendererProcess = 0;
  std::int32_t rendererPort = 0;
  bool rendererLaunched = false;
  bool rendererFoundByPortScan = false;
  std::string deliveryState;
  std::string sceneShown;
  bool written = false; // Export: the scene file was put in place
  // Seconds of each step of the command, in order.
  std::vector<std::pair<std::string, double>> phases;
  // Tells this report from every other one made in the process (a cleared
  // report is a new one): what a session's registries counted in it.
  std::uint64_t serial = nextSerial();
  void clear() { *this = ExportReport(); }
  static std::uint64_t nextSerial();
};

// A material as the translators read it from a texture tag, a standard
// material or a hair material, and as emitMaterial writes it.
struct MaterialDescription {
  // Only the bytes up to the name's end are ever read; the rest of the
  // buffer is left as it is, as one is made for every part.
  MaterialDescription() { name[0] = '\0'; }
  char name[1024];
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

// The materials given out in a session, each distinct description with its
// number among those of the same base name (its name, or "Display color"),
// counted in the order they first come. Two descriptions are the same
// material when their name, diffuse r, g, b, texturePath, offsets, tiles and
// wrap agree, every NaN counting as one value and -0 as 0; specular,
// textureMatrix, textureTag and projection take no part.
class MaterialRegistry {
public:
  struct Entry {
    int number = 0;
    // The numbered name, made when the entry is first counted in a report,
    // and that report's serial (ExportReport::serial).
    std::string name;
    std::uint64_t countedIn = 0;
  };
  // The entry of `description`, made with the next number of its base name
  // when it is new. Entries stay where they are while the registry lives.
  Entry &entry(const MaterialDescription &description);
  // Registries trade their contents only whole.
  void swap(MaterialRegistry &other) noexcept;
  MaterialRegistry() = default;
  MaterialRegistry(const MaterialRegistry &) = delete;
  MaterialRegistry &operator=(const MaterialRegistry &) = delete;

private:
  // The fields that tell materials apart, the numbers as normalised bits.
  // Each with its hash, made once per lookup.
  struct KeyView {
    std::string_view name, path;
    std::array<std::uint64_t, 7> numbers;
    bool wrap;
    std::size_t hash;
    bool operator==(const KeyView &other) const {
      return name == other.name && path == other.path && numbers == other.numbers &&
             wrap == other.wrap;
    }
  };
  struct Key {
    std::string name, path;
    std::array<std::uint64_t, 7> numbers;
    bool wrap;
    std::size_t hash;
    KeyView view() const { return {name, path, numbers, wrap, hash}; }
  };
  static std::size_t hashOf(const KeyView &key);
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView &key) const { return key.hash; }
    std::size_t operator()(const Key &key) const { return key.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const KeyView &key) { return key; }
    static KeyView view(const Key &key) { return key.view(); }
    template <class A, class B> bool operator()(const A &a, const B &b) const {
      return view(a) == view(b);
    }
  };
  std::unordered_map<Key, Entry, KeyHash, KeyEqual> entries_;
  // The entry found last (parts in a row often share their material).
  const Key *lastKey_ = nullptr;
  Entry *lastEntry_ = nullptr;
  std::unordered_map<std::string, int> perBaseName_; // materials so far of each base name
};

// Texture and hair-material tags handed down the tree; the first entry is
// always empty (null).
using TextureTagList = std::vector<hostapi::Tag *>;
// Selection name -> polygon selection tag.
using SelectionMap = std::map<std::string, hostapi::Tag *>;

// Texture and hair-material tags join `tags`; the last polygon selection of
// each name, the normal tag and the UVW tag are kept where the caller asks
// for them (null: not wanted).
void classifyTag(hostapi::Tag *tag, hostapi::Tag **uvwTag, hostapi::Tag **normalTag,
                 SelectionMap *selections, TextureTagList &tags);

// Copies `text` into `buffer` (NUL-terminated, at most size - 1 bytes),
// shortening at a UTF-8 character boundary. Returns true when it shortened.
bool copyNameShortened(char *buffer, std::size_t size, const char *text);

// The scene name of a document: its file name without the last extension
// ("a.b.c4d" gives "a.b", "scene" stays whole), "untitled" when it has none.
std::string documentSceneName(const hostapi::Document &doc);

// What the translators read and fill during one export. The one Exporter
// (c4dloader.h) is this state, and its flows set it up for each command.
class ExporterState {
public:
  ExporterState();
  ~ExporterState();
  ExporterState(const ExporterState &) = delete;
  ExporterState &operator=(const ExporterState &) = delete;

  // Made by the mesh translator with the first mesh of an export.
  std::unique_ptr<MeshBuffers> meshBuffers;
  // Gives the mesh buffers' memory back to the system.
  void releaseMeshBuffers();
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
  // An Export of one frame of a sequence (Host::exportFrameTime): the
  // document is read at the frame and written as a still, without its
  // animation tracks.
  bool stillFrame = false;

  ExportReport report;
  // The walk's list of the texture tags above the object it is in, and the
  // mesh translator's list of an object's own: buffers kept from object to
  // object.
  TextureTagList walkTags;
  TextureTagList ownTags;
  // The names of the objects the walk is in, from the top (the walk's own
  // buffers, valid while it is in them): a warning names the object by
  // this path.
  std::vector<const char *> objectPath;
  // The walk's name buffers, one for each depth of the tree it is at, kept
  // from object to object: an object's name stays readable after the walk
  // left it, until the next object of the same depth takes its buffer (and
  // names itself on the status bar at once).
  std::deque<std::array<char, 1024>> walkNames;
  std::size_t walkDepth = 0;

  // The scene API of the export under way, or null.
  kelScene_api *sceneApi() const;
  // Adds a line to the report's warnings, once per distinct text, with its
  // stable code ("texture-missing") and what it concerns: the path of the
  // object the walk is in ("Group/Cube"), else `object` (empty: none).
  void reportWarning(const char *code, const std::string &text, const std::string &object = {});
  // Records in the report that a name did not fit its buffer and was cut to
  // `shortened`; `what` says whose name it was ("object", "material", ...).
  void noteShortenedName(const char *what, const char *shortened, std::size_t originalLength);
  // The host's status bar: the running progress value (0 to 1) and the name of
  // the element being sent (null: still the last one named). The host is told
  // only when the whole percentage changes; till then the text is only
  // pointed to, so it must stay readable until the next text is named (the
  // walk's names do, see walkNames).
  void reportStatus(const char *text, float value);
  // Progress inside one element that takes long (a big mesh): `value` goes to
  // the host's status bar only; the scene's progress lines and
  // `progressValue` stay as the walk reports them. Until the walk itself
  // passes it, later status values show no less than this one, so that the
  // bar does not run back when the walk resumes below it (the children of a
  // polygon object start where the object started).
  void reportStatusWithin(float value);

protected:
  // A command starts: the report emptied, the status bar not yet told.
  void beginCommand();

  int lastStatusPercent_ = -1;
  float statusHold_ = 0; // the highest value reportStatusWithin showed in this export
  const char *statusText_ = "";
};

// Typed attributes of the scene element open in `api`.
namespace sceneattr {
void setInt(kelScene_api &api, const char *name, std::int32_t value);
void setBool(kelScene_api &api, const char *name, bool value);
void setFloat(kelScene_api &api, const char *name, float value);
void setFloat3(kelScene_api &api, const char *name, const double (&value)[3]);
void setFloat3(kelScene_api &api, const char *name, const hostapi::Vector &value);
void setString(kelScene_api &api, const char *name, const char *value);
void setMatrix(kelScene_api &api, const char *name, const double (&value)[16]);
// `count` elements of kind `base` (Float3: float triples).
void setArray(kelScene_api &api, const char *name, ValueKind base, const void *data,
              std::size_t count);
} // namespace sceneattr

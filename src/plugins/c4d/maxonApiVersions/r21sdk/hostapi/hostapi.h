// The host interface: every host operation the plugin uses, as interfaces of
// pure virtual operations plus a few plain value types. The translators see
// only this header (and host_ids.h); an in-memory host implements it for our
// own programs and tests, and an adapter onto the real host's SDK implements it
// there.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hostapi {

// ---------------------------------------------------------------- values

struct Vector {
  double x = 0, y = 0, z = 0;
  friend bool operator==(const Vector &, const Vector &) = default;
};

struct Vector32 {
  float x = 0, y = 0, z = 0;
};

// Host matrix: offset, then the X, Y and Z axes. A point p maps to
// off + p.x * v1 + p.y * v2 + p.z * v3.
struct Matrix {
  Vector off{0, 0, 0};
  Vector v1{1, 0, 0};
  Vector v2{0, 1, 0};
  Vector v3{0, 0, 1};
  friend bool operator==(const Matrix &, const Matrix &) = default;
};

// Four point indices; c == d marks a triangle.
struct Polygon {
  std::int32_t a = 0, b = 0, c = 0, d = 0;
};

// Texture coordinates of the four corners of one polygon (x = u, y = v).
struct UVWCorners {
  Vector a, b, c, d;
};

// Host text. Held as bytes; converting it to an 8-bit C string (the host's
// encoding number 4) yields a newly allocated copy the caller frees with
// freeCString, or null when the text is empty.
class String {
public:
  String() = default;
  String(std::string bytes) : bytes_(std::move(bytes)) {}
  String(const char *bytes) : bytes_(bytes ? bytes : "") {}

  bool empty() const { return bytes_.empty(); }
  const std::string &bytes() const { return bytes_; }

  char *getCStringCopy(int encoding = 4) const {
    (void)encoding;
    if (bytes_.empty())
      return nullptr;
    char *copy = static_cast<char *>(std::malloc(bytes_.size() + 1));
    if (copy)
      std::memcpy(copy, bytes_.c_str(), bytes_.size() + 1);
    return copy;
  }

private:
  std::string bytes_;
};

inline void freeCString(char *text) {
  std::free(text);
}

// Owner of a converted C string.
struct CStringDeleter {
  void operator()(char *text) const { freeCString(text); }
};
using CString = std::unique_ptr<char, CStringDeleter>;

// A host file name: a path of '/'-separated components.
class Filename {
public:
  Filename() = default;
  explicit Filename(std::string path) : path_(std::move(path)) {}
  Filename(const std::string &directory, const std::string &file, const std::string &suffix) {
    path_ = directory.empty() ? file : directory + "/" + file;
    if (!suffix.empty())
      path_ += "." + suffix;
  }

  bool empty() const { return path_.empty(); }
  String getString() const { return String(path_); }
  const std::string &path() const { return path_; }
  // The last component alone.
  Filename getFile() const {
    auto slash = path_.find_last_of('/');
    return Filename(slash == std::string::npos ? path_ : path_.substr(slash + 1));
  }

private:
  std::string path_;
};

// Host time: a rational number of seconds. Made from seconds, it holds them
// clamped to +-1e15 and rounded to whole milliseconds, halves upward.
class Time {
public:
  Time() = default;
  explicit Time(double seconds) {
    if (!(seconds == seconds))
      seconds = 0; // NaN
    if (seconds > 1e15)
      seconds = 1e15;
    if (seconds < -1e15)
      seconds = -1e15;
    numerator_ = std::floor(seconds * 1000.0 + 0.5);
    denominator_ = 1000.0;
  }
  Time(double numerator, double denominator) : numerator_(numerator), denominator_(denominator) {}

  double numerator() const { return numerator_; }
  double denominator() const { return denominator_; }
  // Seconds; 0 when the denominator is 0.
  double get() const { return denominator_ == 0 ? 0.0 : numerator_ / denominator_; }

private:
  double numerator_ = 0;
  double denominator_ = 1;
};

// ---------------------------------------------------------------- nodes

class Document;
class Object;
class Tag;
class Material;
class Track;

// Colour ramp custom data (type kDataGradient).
class Gradient {
public:
  virtual ~Gradient() = default;
  virtual std::int32_t knotCount() const = 0;
  virtual Vector knotColor(std::int32_t index) const = 0; // zero vector outside the range
};

// The kinds of change a node counts (Node::getDirty), combined as bits.
constexpr std::uint32_t kDirtyData = 1u << 0;
constexpr std::uint32_t kDirtyMatrix = 1u << 1;
constexpr std::uint32_t kDirtyCache = 1u << 2;

// Objects, tags, materials, shaders, tracks, layers and the document.
class Node {
public:
  virtual ~Node() = default;
  virtual std::int32_t getType() const = 0;
  virtual String getName() const = 0;
  virtual Node *next() const = 0; // next sibling
  virtual Node *down() const = 0; // first child
  // Stable 64-bit identity.
  virtual std::uint64_t guid() const = 0;

  // Parameter reads by id. Each reports whether the parameter exists with a
  // value of that kind; when it does not, `out` reads as zero / empty.
  virtual bool getInt(std::int32_t id, std::int32_t &out) const = 0;
  virtual bool getFloat(std::int32_t id, double &out) const = 0;
  virtual bool getVector(std::int32_t id, Vector &out) const = 0;
  virtual bool getString(std::int32_t id, String &out) const = 0;
  virtual bool getFilename(std::int32_t id, Filename &out) const = 0;
  // A link parameter resolved in the document; true with out == null when
  // the parameter exists but the link is empty or dangling.
  virtual bool getLink(std::int32_t id, const Document *doc, Node *&out) const = 0;
  // A custom data parameter of type kDataGradient; the gradient is owned by
  // the node.
  virtual bool getGradient(std::int32_t id, const Gradient *&out) const = 0;

  // The host's change counters: each kind counts up whenever that part of
  // the node changes (data: parameters, geometry, tags' contents; matrix:
  // placement; cache: generated geometry). The result is the sum of the
  // counters of the kinds asked for, so that a change shows as a different
  // value; the values themselves mean nothing.
  virtual std::uint32_t getDirty(std::uint32_t flags) const = 0;

  // Views of the node under its concrete kind; null when it is another kind.
  virtual Object *toObject() = 0;
  virtual Tag *toTag() = 0;
  virtual Material *toMaterial() = 0;
  virtual Track *toTrack() = 0;
};

// The per-corner smoothed normals of a polygon object: four per polygon
// (index = polygon * 4 + corner). The caller owns and frees it.
class CornerNormals {
public:
  virtual ~CornerNormals() = default;
  virtual const Vector32 *data() const = 0;
  virtual std::int32_t count() const = 0; // number of normals (4 x polygons)
};

class Object : public Node {
public:
  Object *next() const override = 0;
  Object *down() const override = 0;

  virtual Tag *firstTag() const = 0;
  virtual Object *cache() const = 0;       // generated geometry, or null
  virtual Object *deformCache() const = 0; // deformed geometry, or null

  virtual Matrix getMl() const = 0; // local, relative to the parent
  virtual Matrix getMg() const = 0; // global
  virtual Vector getAbsPos() const = 0;
  virtual Vector getAbsRot() const = 0; // radians
  virtual Vector getAbsScale() const = 0;
  virtual Vector getRelPos() const = 0;
  virtual Vector getRelRot() const = 0;
  virtual Vector getRelScale() const = 0;
  virtual std::int32_t rotationOrder() const = 0; // 0 to 6
  virtual std::uint32_t stateBits() const = 0;
  virtual Node *layer() const = 0; // the layer the object belongs to, or null

  // Polygon objects; other objects report no points and no polygons.
  virtual const Vector *points() const = 0;
  virtual std::int32_t pointCount() const = 0;
  virtual const Polygon *polygons() const = 0;
  virtual std::int32_t polygonCount() const = 0;
  // Null when the host has no normals for the object.
  virtual std::unique_ptr<CornerNormals> createCornerNormals() const = 0;

  virtual Track *firstTrack() const = 0;
};

// A polygon selection: inclusive index ranges.
class Selection {
public:
  virtual ~Selection() = default;
  virtual std::int32_t segmentCount() const = 0;
  // Range number `segment`, at most `maxElements` long; false outside.
  virtual bool getRange(std::int32_t segment, std::int32_t maxElements, std::int32_t &a,
                        std::int32_t &b) const = 0;
};

class Tag : public Node {
public:
  Tag *next() const override = 0;

  // UVW tags.
  virtual std::int32_t uvwCount() const = 0; // polygons with coordinates
  virtual void getUVW(std::int32_t polygon, UVWCorners &out) const = 0;
  // The coordinates of the polygons [first, first + count) into out[0] to
  // out[count - 1], as getUVW gives each: one call for a run of polygons.
  virtual void getUVWs(std::int32_t first, std::int32_t count, UVWCorners *out) const = 0;
  // Polygon selection tags; null for other tags.
  virtual const Selection *selection() const = 0;
  // Texture tags.
  virtual Material *material() const = 0; // null when the tag has none
  virtual Matrix textureMatrix() const = 0;
};

class Material : public Node {
public:
  Material *next() const override = 0;
  virtual bool channelEnabled(std::int32_t channel) const = 0;
  virtual Node *firstShader() const = 0; // shaders are plain nodes; next() walks them
  // A vector from the material's data container; false when absent.
  virtual bool dataVector(std::int32_t id, Vector &out) const = 0;
};

class Curve {
public:
  virtual ~Curve() = default;
  virtual std::int32_t keyCount() const = 0;
  virtual Time keyTime(std::int32_t index) const = 0;
};

class Track : public Node {
public:
  Track *next() const override = 0;
  virtual std::int32_t descIdDepth() const = 0;
  virtual std::int32_t descId(std::int32_t level) const = 0; // 0 outside the depth
  virtual const Curve *curve() const = 0;                    // null when the track has none
  virtual double getValue(const Document *doc, Time time) const = 0;
};

class Document : public Node {
public:
  virtual Object *firstObject() const = 0;
  virtual Time getTime() const = 0;         // parameter 1000
  virtual void setTime(Time time) = 0;      // parameter 1000
  virtual Time getMinTime() const = 0;      // parameter 1002, the start time
  virtual Filename getFolder() const = 0;   // parameter 1012
  virtual Filename getFileName() const = 0; // parameter 1013
  // Evaluates the whole document at its current time: animation,
  // expressions and caches.
  virtual void executePasses() = 0;
  // The current selection, as a list of elements.
  virtual std::vector<Node *> getSelection() const = 0;
  virtual Material *firstMaterial() const = 0;
};

// ---------------------------------------------------------------- hair

class HairGuides {
public:
  virtual ~HairGuides() = default;
  virtual std::int32_t count() const = 0;
  virtual std::int32_t segmentCount() const = 0;
  // count() x (segmentCount() + 1) points, hair after hair.
  virtual const Vector *points() const = 0;
  virtual Vector rootCoordinate(std::int32_t hair) const = 0;
};

class HairLibrary {
public:
  virtual ~HairLibrary() = default;
  virtual bool lock(Object *object, Document *doc, std::int32_t a, std::int32_t b,
                    std::int32_t c) = 0;
  virtual void unlock(Object *object) = 0;
  // The object's guides, owned by the object; null when it has none.
  virtual const HairGuides *getGuides(Object *object, std::int32_t a, std::int32_t b,
                                      std::int32_t c, void *ref1, void *ref2) = 0;
};

// ---------------------------------------------------------------- plugin framework

class Icon; // opaque, owned by the host

// A command in the host's plugin menu. Registration hands it to the host,
// whether or not the registration succeeds; the host deletes it while the
// plugin library is still loaded.
class CommandData {
public:
  virtual ~CommandData() = default;                                       // slots 0, 1
  virtual bool execute(Document *doc, void *parentWindow) = 0;            // 2
  virtual bool executeSubId(Document *doc, std::int32_t subid) = 0;       // 3
  virtual bool executeOptionId(Document *doc, std::int32_t optionid) = 0; // 4
  virtual std::int32_t getState(Document *doc, void *parentWindow) = 0;   // 5
  virtual bool restoreLayout(void *secret) = 0;                           // 6
  virtual bool hostQuery() = 0;                                           // 7
  virtual String getScriptName() = 0;                                     // 8
  virtual bool message(std::int32_t type, void *data) = 0;                // 9
};

// How a command ended, as the plugin tells the host (Host::commandEnded).
enum class CommandOutcome : std::int32_t {
  Done = 0,             // written or sent, nothing to mention
  DoneWithWarnings = 1, // written or sent; the report lists warnings
  Failed = 2,           // nothing (or not everything) was written or sent
  Cancelled = 3,        // stopped by the user: the file selector or the break test
};

// What a finished command did, in figures a batch host can read (the
// console report in structured form). Handed to Host::commandReport once per
// command, before Host::commandEnded.
struct CommandWarning {
  std::string code;    // stable, lower case with hyphens: "texture-missing"
  std::string message; // the console's text of the warning
  std::string object;  // the object (or material, track) it concerns; empty: none
};

// The box around a kind of geometry sent, in the document's frame and units.
struct CommandExtent {
  bool present = false;
  Vector min, max;
};

struct CommandReport {
  std::string command; // "Export", "Render", "Update", "Live sync"
  CommandOutcome outcome = CommandOutcome::Done;
  std::string reason;      // as Host::commandEnded gets it; empty when done
  std::string destination; // Export: the path ("-": standard output); live: the renderer
  bool written = false;    // Export: the scene file was put in place
  std::int64_t objects = 0, meshes = 0, triangles = 0;
  std::int64_t materials = 0, distinctMaterials = 0;
  std::int64_t textures = 0, textureFiles = 0;
  std::int64_t lights = 0, hairObjects = 0, cameras = 0, animationNodes = 0;
  std::int64_t namesShortened = 0;
  std::vector<std::string> textureFilesUsed;    // every texture path written, once
  std::vector<std::string> textureFilesMissing; // those not found on disk
  CommandExtent geometry;                       // meshes and hair
  CommandExtent lightsExtent;                   // the lights' stand-in meshes
  std::vector<CommandWarning> warnings;
  // Render and Update: the renderer reached (port 0: none) and the delivery:
  // "confirmed", "unconfirmed", "not delivered", or empty (nothing sent).
  std::string rendererVersion;
  std::int64_t rendererProcess = 0;
  std::int32_t rendererPort = 0;
  bool rendererLaunched = false;
  bool rendererFoundByPortScan = false;
  std::string delivery;
  std::string sceneShown;
  // Seconds of each step of the command, in order ("connect", "translate",
  // "finish").
  std::vector<std::pair<std::string, double>> phases;
};

// A listener for the host's core messages: after every change of the active
// document the host sends kCoreMessageChange to each registered listener, on
// its own thread, once the change is complete.
constexpr std::int32_t kCoreMessageChange = 1;
class MessageData {
public:
  virtual ~MessageData() = default;
  virtual bool coreMessage(std::int32_t id) = 0;
};

// One piece of parallel work, given its index (see Host::parallelFor). A
// body touches no host object and no scene API: no node, tag, document,
// track or other host service, no scene API call; only memory that its
// caller handed it, and of that only what no other piece of the same work
// writes. It does not throw.
using ParallelBody = std::function<void(std::size_t index)>;

// Parallel work under way, begun with Host::parallelBegin.
class ParallelWork {
public:
  virtual ~ParallelWork() = default; // waits as wait() does
  // Returns once every call of the work has returned (at once after the
  // first time). Called on the thread that began the work.
  virtual void wait() = 0;
};

// Services of the host application.
class Host {
public:
  virtual ~Host() = default;
  // A line for the artist on the host's console.
  virtual void consolePrint(const std::string &text) = 0;
  // The status bar: a text and a bar from 0 to 100 percent; clear removes both.
  virtual void statusSetText(const std::string &text) = 0;
  virtual void statusSetBar(double percent) = 0;
  virtual void statusClear() = 0;
  // Save-file selector for any file type; `name` holds the start name and
  // receives the chosen file. False when the user cancelled.
  virtual bool saveFileSelect(Filename &name, const std::string &title,
                              const std::string &forcedSuffix) = 0;
  virtual Icon *loadIcon(const Filename &file, double pixelRatio) = 0;
  virtual bool registerCommand(std::int32_t id, const std::string &name, std::int32_t info,
                               Icon *icon, const std::string &help, CommandData *command) = 0;
  virtual HairLibrary *hairLibrary() = 0;
  // The folder below which the renderer's installation is looked for (its
  // "/Applications/..." and "/Library/Application Support/..." paths): "/"
  // in the host application; our host program can move it to any folder
  // that holds an installation tree.
  virtual std::string installRoot() = 0;

  // How the command now ending went. `reason` is one line for the artist (it
  // names the file where there is one), empty when the command was done. The
  // real host shows it as a message dialog or its error line; a batch host
  // turns it into its exit status. Called once per command, after its report.
  virtual void commandEnded(CommandOutcome outcome, const std::string &reason) = 0;
  // The host's break test (the Escape key): true once the user asked the
  // command under way to stop. Cheap enough to ask every few milliseconds.
  virtual bool testBreak() = 0;
  // The temporary file the command is writing (empty: none any more), so that
  // a host that has to end at once can remove it.
  virtual void temporaryFile(const std::string &path) = 0;
  // Registers a listener for core messages. The host owns it from here on,
  // registered or refused, and deletes it while the plugin library is still
  // loaded.
  virtual bool registerMessage(std::int32_t id, const std::string &name, MessageData *data) = 0;
  // The document the artist works on, or null.
  virtual Document *activeDocument() = 0;
  // The host's parallel work, the plugin's only way to more than one thread:
  // calls body(i) once for every i in [0, count) on the host's workers and
  // the calling thread, and returns once every call has returned. The calls
  // may run at the same time and in any order, or one after another on the
  // calling thread; a real host's adapter hands them to the host's job
  // system. Bodies follow the rules of ParallelBody.
  virtual void parallelFor(std::size_t count, const ParallelBody &body) = 0;
  // A host that exports an animation frame by frame (a batch run of the
  // Export command per frame) answers true with the frame's time: the Export
  // then reads the document at that time instead of its start time, and
  // writes it as a still of that moment. False in the host application's
  // own Export.
  virtual bool exportFrameTime(Time &time) = 0;
  // The figures of the command now ending (a host without use for them
  // ignores them). Called once per command, before commandEnded.
  virtual void commandReport(const CommandReport &report) { (void)report; }
  // The host's parallel work, begun: the calls of parallelFor(count, body),
  // which the host may start on its workers and return at once, so that the
  // calling thread goes on with other work meanwhile; the returned work's
  // wait() returns once every call has returned. Until then the calling
  // thread touches nothing the calls use. A host without workers runs them
  // before it returns, as this default does through parallelFor.
  virtual std::unique_ptr<ParallelWork> parallelBegin(std::size_t count, ParallelBody body);
};

// The table the host hands the plugin with its first entry message. The first
// 32-bit value is the host's interface version (21000 or later); the Host
// services are those of this header, new ones only ever added after the last,
// so that the earlier ones keep their places.
struct FunctionTable {
  std::int32_t version;
  std::int32_t reserved;
  Host *host;
};

// The host table kept by the plugin entry (null until then). Translators
// reach the host's services through it.
void setFunctionTable(const FunctionTable *table);
// The host services of the kept table, or null.
Host *host();

// Entry point messages (c4d_main(message, p1, p2, p3)):
//   1: p1 = const char* plugin path, p2 = const FunctionTable*
//   2: plugin start; 3: count one reference down / plugin end; 4: none
//   6: plugin message, p1 = (intptr_t) message id, p2 = data
using EntryFunction = int (*)(int message, void *p1, void *p2, void *p3);
constexpr const char *kEntrySymbol = "c4d_main";

// The module declaration a plugin library exports next to its entry: its
// module id and the host frameworks it depends on (null-terminated list).
struct ModuleDeclaration {
  const char *id;
  const char *const *dependencies;
};
constexpr const char *kModuleDeclarationSymbol = "c4d_module_declaration";

} // namespace hostapi

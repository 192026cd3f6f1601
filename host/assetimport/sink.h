// Inside the asset importer: the operations that build a host document. The
// conversion from the asset library's scene issues them; a DocumentSink
// applies them to a document, a PipeSink (wire.h) sends them from the reading
// process to the importing one, which applies them there.
#pragma once

#include "memhost.h"
#include "workers.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace assetimport::detail {

using hostapi::Matrix;
using hostapi::Polygon;
using hostapi::Vector;
using hostapi::Vector32;
using memhost::UVWCorners32;

// Nodes are numbered 1, 2, ... in the order they are made; 0 is none (the
// top level, an empty link).
using NodeId = std::uint32_t;

// Position, rotation (radians) and scale of an object.
struct Placement {
  Vector pos{0, 0, 0}, rot{0, 0, 0}, scale{1, 1, 1};
};

class Sink {
public:
  virtual ~Sink() = default;
  virtual void document(const std::string &name, const std::string &folder,
                        const std::string &fileName) = 0;
  virtual NodeId object(std::int32_t type, const std::string &name, NodeId parent) = 0;
  virtual NodeId material(std::int32_t type, const std::string &name) = 0;
  virtual NodeId shader(NodeId material, std::int32_t type) = 0;
  virtual NodeId tag(NodeId object, std::int32_t type, const std::string &name) = 0;
  virtual NodeId track(NodeId object, std::int32_t parameter, std::int32_t component,
                       const std::string &name) = 0;
  virtual void setInt(NodeId node, std::int32_t id, std::int32_t value) = 0;
  virtual void setFloat(NodeId node, std::int32_t id, double value) = 0;
  virtual void setVector(NodeId node, std::int32_t id, const Vector &value) = 0;
  virtual void setString(NodeId node, std::int32_t id, const std::string &value) = 0;
  virtual void setFilename(NodeId node, std::int32_t id, const std::string &path) = 0;
  virtual void setLink(NodeId node, std::int32_t id, NodeId target) = 0;
  // Switches a material channel on.
  virtual void channel(NodeId material, std::int32_t channel) = 0;
  // The placement values, the rotation order and, unless null, the exact
  // local matrix.
  virtual void place(NodeId object, const Placement &p, std::int32_t order,
                     const Matrix *matrix) = 0;
  // Bulk arrays arrive in pieces, each appended to what came before. The
  // object's room for them is set first: `points` and `polygons` (an upper
  // bound for the polygons), per-corner normals when `normals`, UVW corners
  // in `uvwTag` unless it is 0.
  virtual void reserve(NodeId object, NodeId uvwTag, std::uint64_t points, std::uint64_t polygons,
                       bool normals) = 0;
  virtual void appendPoints(NodeId object, const Vector *points, std::size_t n) = 0;
  virtual void appendPolygons(NodeId object, const Polygon *polygons, std::size_t n) = 0;
  virtual void appendNormals(NodeId object, const Vector32 *normals, std::size_t n) = 0;
  virtual void appendUVW(NodeId tag, const UVWCorners32 *corners, std::size_t n) = 0;
  virtual void range(NodeId tag, std::int32_t a, std::int32_t b) = 0;
  virtual void tagMaterial(NodeId tag, NodeId material) = 0;
  virtual void key(NodeId track, double seconds, double value) = 0;
  // A texture embedded in the file, to be written at `path` once the
  // document is known good.
  virtual void embeddedTexture(const std::string &path, const std::string &bytes) = 0;
  virtual void progress(double fraction) = 0;
};

// Faults in the memory of big arrays on kThreads threads of its own, a
// little ahead of where their pieces are being appended, so that the appends
// find their pages in place and the zeroing of new pages runs beside them.
// It runs at most kAhead bytes ahead of what an array holds: a reservation
// that no data follows claims little memory.
class RoomFaulter {
public:
  // An array's reserved memory, filled from its start.
  struct Room {
    const void *begin = nullptr;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kAhead = std::size_t(16) << 20;
  static constexpr unsigned kThreads = 2;

  RoomFaulter() = default;
  ~RoomFaulter() { stop(); }
  RoomFaulter(const RoomFaulter &) = delete;
  RoomFaulter &operator=(const RoomFaulter &) = delete;

  // Starts on these rooms; an earlier run is stopped first.
  void start(std::vector<Room> rooms);
  // The room that starts at `begin` (if it is one) now holds `bytes`.
  void filled(const void *begin, std::size_t bytes);
  // Stops and waits for the thread. The rooms may move or go only after it.
  void stop();

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Room> rooms_;
  std::vector<std::size_t> filled_;
  std::vector<std::size_t> claimed_; // faulted in, or being faulted in
  bool stopping_ = false;
  memhost::Workers workers_;
};

class DocumentSink final : public Sink {
public:
  DocumentSink(memhost::MemDocument &doc, std::function<void(double)> progress)
      : doc_(doc), progress_(std::move(progress)) {}
  ~DocumentSink() override { settle(); }
  DocumentSink(const DocumentSink &) = delete;
  DocumentSink &operator=(const DocumentSink &) = delete;

  // Waits until nothing runs beside the document any more; call it before
  // the document is read or changed by anything but this sink.
  void settle() { faulter_.stop(); }

  void document(const std::string &name, const std::string &folder,
                const std::string &fileName) override;
  NodeId object(std::int32_t type, const std::string &name, NodeId parent) override;
  NodeId material(std::int32_t type, const std::string &name) override;
  NodeId shader(NodeId material, std::int32_t type) override;
  NodeId tag(NodeId object, std::int32_t type, const std::string &name) override;
  NodeId track(NodeId object, std::int32_t parameter, std::int32_t component,
               const std::string &name) override;
  void setInt(NodeId node, std::int32_t id, std::int32_t value) override;
  void setFloat(NodeId node, std::int32_t id, double value) override;
  void setVector(NodeId node, std::int32_t id, const Vector &value) override;
  void setString(NodeId node, std::int32_t id, const std::string &value) override;
  void setFilename(NodeId node, std::int32_t id, const std::string &path) override;
  void setLink(NodeId node, std::int32_t id, NodeId target) override;
  void channel(NodeId material, std::int32_t channel) override;
  void place(NodeId object, const Placement &p, std::int32_t order, const Matrix *matrix) override;
  void reserve(NodeId object, NodeId uvwTag, std::uint64_t points, std::uint64_t polygons,
               bool normals) override;
  void appendPoints(NodeId object, const Vector *points, std::size_t n) override;
  void appendPolygons(NodeId object, const Polygon *polygons, std::size_t n) override;
  void appendNormals(NodeId object, const Vector32 *normals, std::size_t n) override;
  void appendUVW(NodeId tag, const UVWCorners32 *corners, std::size_t n) override;
  void range(NodeId tag, std::int32_t a, std::int32_t b) override;
  void tagMaterial(NodeId tag, NodeId material) override;
  void key(NodeId track, double seconds, double value) override;
  void embeddedTexture(const std::string &path, const std::string &bytes) override {
    textures_.emplace_back(path, bytes);
  }
  void progress(double fraction) override {
    if (progress_)
      progress_(fraction);
  }

  // The embedded textures received: path and bytes.
  const std::vector<std::pair<std::string, std::string>> &textures() const { return textures_; }
  // Points every file parameter set to `from` at `to` (an embedded texture
  // written under another name).
  void renameFile(const std::string &from, const std::string &to);

  // False when an operation named a node that does not exist or is of the
  // wrong kind (the operation was then dropped).
  bool sound() const { return sound_; }

private:
  enum class Kind : std::uint8_t { Object, Material, Shader, Tag, Track };
  struct Entry {
    Kind kind;
    hostapi::Node *node;
  };
  template <class T> T *get(NodeId id, Kind kind);
  // Calls f with the node as its concrete type.
  template <class F> void with(NodeId id, F f);
  // Appends to one of the document's bulk arrays.
  template <class T> void append(std::vector<T> &v, const T *items, std::size_t n);
  NodeId add(Kind kind, hostapi::Node *node) {
    nodes_.push_back({kind, node});
    return static_cast<NodeId>(nodes_.size());
  }

  memhost::MemDocument &doc_;
  std::function<void(double)> progress_;
  std::vector<Entry> nodes_;
  std::vector<std::pair<std::string, std::string>> textures_;
  struct FileParameter {
    NodeId node;
    std::int32_t id;
    std::string path;
  };
  std::vector<FileParameter> files_;
  bool sound_ = true;
  RoomFaulter faulter_;
};

} // namespace assetimport::detail

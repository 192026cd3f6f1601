// Inside the asset importer: the document's building operations sent over a
// pipe from the process that reads the file to the one that imports it.
//
// The asset library is run in a child process because some of its readers
// crash or never return on damaged files (a PLY header without its end, a
// truncated MD5 or MDL model); the importing process then only sees the
// pipe end early or the time run out, and refuses the file.
//
// Messages: one opcode byte, then fixed-size little-endian fields; strings
// and arrays are a 64-bit count followed by their bytes. One table in
// wire.cpp names the sink operation of each code; the fields follow from the
// operation's parameters, for the encoder and the decoder alike.
//
// Where the two processes share a room of memory (SharedRoom), the pieces of
// the bulk arrays go through it instead: the reading process copies a piece
// into one of the room's slots and sends only its description (which array,
// node, count, offset); the importing process checks the description against
// the room's size, appends the piece to the document straight from the room
// and hands the slot back with one byte on the room's return channel. Each
// byte of an array is then copied once on either side instead of through the
// kernel as well.
#pragma once

#include "assetimport.h"
#include "sink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace assetimport::detail {

// The largest piece of a bulk array in one message, and the size of a slot
// of the shared room.
inline constexpr std::size_t kPiece = std::size_t(1) << 20;

// Memory shared by the two processes, made before the fork: `size` bytes at
// `base` (a whole number of slots of kPiece bytes), and the return channel
// (a socket: the reading process reads a byte for every slot freed, the
// importing process sends one). An empty room means the pipe carries all.
struct SharedRoom {
  char *base = nullptr;
  std::size_t size = 0;
  int returnFd = -1;
  std::size_t slots() const { return size / kPiece; }
};

// Makes a room of `slots` slots and its return channel; false (and an empty
// room) when the system gives none. releaseSharedRoom closes the room's end
// of the channel and, with `unmap`, unmaps the room.
bool makeSharedRoom(std::size_t slots, SharedRoom &child, SharedRoom &parent);
void releaseSharedRoom(SharedRoom &room, bool unmap);

class PipeSink final : public Sink {
public:
  explicit PipeSink(int fd, SharedRoom room = {}) : fd_(fd), room_(room) { buf_.reserve(kBuffer); }
  ~PipeSink() override { flush(); }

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
  void embeddedTexture(const std::string &path, const std::string &bytes) override;
  void progress(double fraction) override;

  // The file has been read (or refused with the library's reason).
  void readDone(double seconds);
  void refused(const std::string &reason);
  // The end: the import's figures and warnings.
  void finish(const ImportStats &stats);
  bool ok() const { return ok_; }
  void flush();

private:
  static constexpr std::size_t kBuffer = 1 << 16;
  void op(std::uint8_t code) { put(&code, 1); }
  void u32(std::uint32_t v) { put(&v, sizeof v); }
  void i32(std::int32_t v) { put(&v, sizeof v); }
  void u64(std::uint64_t v) { put(&v, sizeof v); }
  void f64(double v) { put(&v, sizeof v); }
  void str(const std::string &s) {
    u64(s.size());
    put(s.data(), s.size());
  }
  void put(const void *data, std::size_t n);
  void bulk(const void *data, std::size_t n);
  // One message of the table (wire.cpp): the operation's code and its
  // arguments, each written by the type of its parameter.
  template <auto Operation, class... V> void send(const V &...values);
  template <class P, class V> void field(const V &v);
  // An array in pieces of at most kPiece bytes, each its own message.
  template <auto Operation, class T> void sendArray(NodeId node, const T *data, std::size_t n);
  void writeAll(const void *data, std::size_t n);
  // The next free slot of the room, waiting for the importing process to
  // free one when all are taken; null when it has gone.
  char *slot();
  NodeId made() { return ++next_; }

  int fd_;
  SharedRoom room_;
  std::size_t nextSlot_ = 0, taken_ = 0;
  std::vector<char> buf_;
  NodeId next_ = 0;
  bool ok_ = true;
};

// What the importing process saw of the child's messages.
struct Received {
  bool finished = false; // the end message arrived
  bool refused = false;  // the library refused the file; reason in `error`
  bool timedOut = false; // the deadline passed first
  bool malformed = false;
  std::string error;
  double readSeconds = 0;
};

// Reads the messages from `fd` until the end message, the pipe's end or the
// deadline, applying them to `sink` and filling `stats`. `waiting` is called
// at least every `interval` while no message arrives, with whether the file
// has been read yet. Pieces in `room` are accepted only where it is not empty.
Received receive(int fd, DocumentSink &sink, ImportStats &stats,
                 std::chrono::steady_clock::time_point deadline, double interval,
                 const std::function<void(bool readDone)> &waiting, const SharedRoom &room = {});

} // namespace assetimport::detail

/*
 * Turns sink operations into messages on a pipe and, at the other end, turns the messages back
 * into calls on a sink. PipeSink collects small fields in a buffer and writes arrays in pieces,
 * either through the pipe or through a ring of slots in shared memory that the pipe merely
 * describes. receive() reads code bytes through a Source, which watches the deadline, and decodes
 * each message by the parameter types of the operation. Messages carry no length, so both ends
 * must agree on every field and its order. A finish or a refusal message ends the stream.
 */
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace assetimport::detail {

namespace {

// Longest string and largest array a message may carry.
constexpr std::uint64_t kMaxString = std::uint64_t(1) << 30; // an embedded texture
constexpr std::uint64_t kMaxElements = std::uint64_t(1) << 32;
// Limits one array message sent through the pipe. kPiece must not exceed it, or the importing
// process would refuse full pieces as malformed.
constexpr std::uint64_t kMaxPiece = std::uint64_t(1) << 24; // bytes
// Holds for each list of the finish message separately: finish() cuts a longer list to this
// length, and receive() refuses a longer count.
constexpr std::uint32_t kMaxWarnings = 1000;

// The parameters of a sink operation, from its member function type.
template <class M> struct Operation;
template <class R, class... A> struct Operation<R (Sink::*)(A...)> {
  using Params = std::tuple<A...>;
};

} // namespace

// The message table: each building operation of the sink, with its code.
// The encoder writes an operation's arguments by the types of its
// parameters here, and the decoder reads them back by the same types and
// calls the operation, so that every message's fields are given once, by
// the sink's own interface. Fields: integers, doubles and plain structures
// as their bytes (little-endian), a bool as one byte, a string as a 64-bit
// count and its bytes, an optional matrix as a presence byte and the
// matrix; an array (node, elements, count) as the node, a 64-bit count and
// the elements.
#define ASSET_WIRE_MESSAGES(X)                                                                     \
  X(1, document)                                                                                   \
  X(2, object)                                                                                     \
  X(3, material)                                                                                   \
  X(4, shader)                                                                                     \
  X(5, tag)                                                                                        \
  X(6, track)                                                                                      \
  X(7, setInt)                                                                                     \
  X(8, setFloat)                                                                                   \
  X(9, setVector)                                                                                  \
  X(10, setString)                                                                                 \
  X(11, setFilename)                                                                               \
  X(12, setLink)                                                                                   \
  X(13, channel)                                                                                   \
  X(14, place)                                                                                     \
  X(15, reserve)                                                                                   \
  X(16, appendPoints)                                                                              \
  X(17, appendPolygons)                                                                            \
  X(18, appendNormals)                                                                             \
  X(19, appendUVW)                                                                                 \
  X(20, range)                                                                                     \
  X(21, tagMaterial)                                                                               \
  X(22, key)                                                                                       \
  X(23, progress)                                                                                  \
  X(24, embeddedTexture)

namespace {

// Message leads from a code to its operation for the decoder, CodeOf from an operation to its code
// for the encoder. Both come from the one table, so the directions cannot disagree, and a code
// used twice fails to compile as a repeated specialization.
template <std::uint8_t Code> struct Message;
#define ASSET_WIRE_MESSAGE(code, name)                                                             \
  template <> struct Message<code> { static constexpr auto operation = &Sink::name; };
ASSET_WIRE_MESSAGES(ASSET_WIRE_MESSAGE)
#undef ASSET_WIRE_MESSAGE

template <auto Operation> struct CodeOf;
#define ASSET_WIRE_CODE(code, name)                                                                \
  template <> struct CodeOf<&Sink::name> { static constexpr std::uint8_t value = code; };
ASSET_WIRE_MESSAGES(ASSET_WIRE_CODE)
#undef ASSET_WIRE_CODE

// The messages of the reading process itself, after the table's codes.
enum Control : std::uint8_t {
  // Table codes must stay clear of 100 to 103: all of them are case labels of the same switch in
  // receive().
  kReadDone = 100,
  kRefused,
  kFinish,
  kSharedPiece, // array code, node, count, offset of a piece in the room
};

// Strips the reference and the outer const, so that `const std::string &` is handled as
// std::string. The const inside `const Matrix *` stays, which is why the matrix cases are spelled
// that way.
template <class P> using Bare = std::remove_cv_t<std::remove_reference_t<P>>;

} // namespace

// ---------------------------------------------------------------- sending

template <class P, class V> void PipeSink::field(const V &v) {
  using T = Bare<P>;
  if constexpr (std::is_same_v<T, std::string>) {
    u64(v.size());
    put(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t b = v ? 1 : 0;
    put(&b, 1);
  } else if constexpr (std::is_same_v<T, const Matrix *>) {
    const std::uint8_t has = v ? 1 : 0;
    put(&has, 1);
    if (v)
      put(v, sizeof *v);
  } else {
    // A pointer means nothing in the other process, so one that has no case of its own stops the
    // build here. The array operations therefore go through sendArray.
    static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
    // Converts to the parameter's type first, so that the width on the wire follows the sink's
    // interface and not the type the caller happened to pass.
    const T value = v;
    put(&value, sizeof value);
  }
}

// Writes the code and then the arguments from left to right, the order in which decode() reads
// them. For example, setInt(3, 5, 7) becomes code 7 and three 4-byte integers.
template <auto Operation, class... V> void PipeSink::send(const V &...values) {
  using Params = typename detail::Operation<decltype(Operation)>::Params;
  static_assert(std::tuple_size_v<Params> == sizeof...(V));
  op(CodeOf<Operation>::value);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (field<std::tuple_element_t<I, Params>>(values), ...);
  }
  (std::index_sequence_for<V...>{});
}

// An array in pieces of at most kPiece bytes, each its own message.
template <auto Operation, class T>
void PipeSink::sendArray(NodeId node, const T *data, std::size_t n) {
  // Counts whole elements, so that none is split between messages. With room for 4 in a piece, 10
  // elements go out as 4, 4 and 2; an empty array sends no message at all.
  const std::size_t per = std::max<std::size_t>(1, kPiece / sizeof(T));
  while (n > 0) {
    const std::size_t take = std::min(n, per);
    if (room_.slots() > 0) {
      char *to = slot();
      if (!to)
        return;
      // The elements must be in the slot before the message that describes them is flushed, since
      // the importing process reads the slot as soon as it has the message.
      std::memcpy(to, data, take * sizeof(T));
      op(kSharedPiece);
      op(CodeOf<Operation>::value);
      u32(node);
      u64(take);
      u64(static_cast<std::uint64_t>(to - room_.base));
      flush(); // the importing process copies this piece while the next is made
    } else {
      op(CodeOf<Operation>::value);
      u32(node);
      u64(take);
      // The elements follow their header directly; bulk() empties the buffer first, so the header
      // is on the pipe before them.
      bulk(data, take * sizeof(T));
    }
    data += take;
    n -= take;
  }
}

// Hands out the slots in turn and returns null once the connection has failed. When all are taken
// it blocks until the importing process returns some, one byte for each. Pieces are applied in the
// order sent, so the slot next in turn is the one freed first: with 4 slots taken and 2 bytes
// read, slots 0 and 1 are free and nextSlot_ is 0.
char *PipeSink::slot() {
  const std::size_t slots = room_.slots();
  if (taken_ == slots) {
    flush();
    char freed[64];
    ssize_t r;
    do
      r = ::read(room_.returnFd, freed, std::min(sizeof freed, taken_));
    while (r < 0 && errno == EINTR);
    // Zero means that the other end is closed, so no slot will come back. Clearing ok_ also turns
    // the writes that follow into no-ops.
    if (r <= 0) {
      ok_ = false;
      return nullptr;
    }
    // Cannot go below zero, since the read asked for at most taken_ bytes.
    taken_ -= static_cast<std::size_t>(r);
  }
  // The flush above or an earlier write may have failed; the null ends sendArray before it touches
  // the room.
  if (!ok_)
    return nullptr;
  char *to = room_.base + nextSlot_ * kPiece;
  nextSlot_ = (nextSlot_ + 1) % slots;
  ++taken_;
  return to;
}

// Makes the memory and the return channel for two processes that part by a fork after this call: a
// shared anonymous mapping stays common to both. The two rooms name the same memory and differ in
// their end of the socket pair. On failure, or for zero slots, both are left empty.
bool makeSharedRoom(std::size_t slots, SharedRoom &child, SharedRoom &parent) {
  child = parent = {};
  const std::size_t size = slots * kPiece;
  if (size == 0)
    return false;
  void *base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED)
    return false;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ::munmap(base, size);
    return false;
  }
  child = {static_cast<char *>(base), size, fds[0]};
  parent = {static_cast<char *>(base), size, fds[1]};
  return true;
}

// Closes this room's end of the channel. Both rooms from makeSharedRoom name one mapping, so
// within a process `unmap` may be set for just one of them, and only when nothing there uses the
// memory any longer.
void releaseSharedRoom(SharedRoom &room, bool unmap) {
  if (room.returnFd >= 0)
    ::close(room.returnFd);
  if (unmap && room.base)
    ::munmap(room.base, room.size);
  room = {};
}

// Goes on after partial writes and interrupted calls until all is written. A failure is remembered
// in ok_, and later calls then write nothing, so callers need not check each message.
void PipeSink::writeAll(const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (ok_ && n > 0) {
    const ssize_t w = ::write(fd_, p, std::min<std::size_t>(n, std::size_t(1) << 30));
    if (w < 0) {
      if (errno == EINTR)
        continue;
      ok_ = false;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void PipeSink::flush() {
  if (!buf_.empty())
    writeAll(buf_.data(), buf_.size());
  // Cleared even when the write failed, so that the buffer does not grow while the conversion runs
  // on with nobody listening.
  buf_.clear();
}

// Keeps the buffer within kBuffer bytes. Data larger than that makes the first test true as well,
// so whatever was buffered is written ahead of it and the order on the wire holds.
void PipeSink::put(const void *data, std::size_t n) {
  if (buf_.size() + n > kBuffer)
    flush();
  if (n > kBuffer) {
    writeAll(data, n);
    return;
  }
  const char *p = static_cast<const char *>(data);
  buf_.insert(buf_.end(), p, p + n);
}

void PipeSink::bulk(const void *data, std::size_t n) {
  flush();
  writeAll(data, n);
}

void PipeSink::document(const std::string &name, const std::string &folder,
                        const std::string &fileName) {
  send<&Sink::document>(name, folder, fileName);
}
// No reply comes back with the new node's number. The importing sink numbers nodes by arrival
// (DocumentSink::add gives 1 to the first), so the messages that make nodes must go out in the
// same order as their numbers are given.
NodeId PipeSink::object(std::int32_t type, const std::string &name, NodeId parent) {
  send<&Sink::object>(type, name, parent);
  return made();
}
NodeId PipeSink::material(std::int32_t type, const std::string &name) {
  send<&Sink::material>(type, name);
  return made();
}
NodeId PipeSink::shader(NodeId material, std::int32_t type) {
  send<&Sink::shader>(material, type);
  return made();
}
NodeId PipeSink::tag(NodeId object, std::int32_t type, const std::string &name) {
  send<&Sink::tag>(object, type, name);
  return made();
}
NodeId PipeSink::track(NodeId object, std::int32_t parameter, std::int32_t component,
                       const std::string &name) {
  send<&Sink::track>(object, parameter, component, name);
  return made();
}
void PipeSink::setInt(NodeId node, std::int32_t id, std::int32_t value) {
  send<&Sink::setInt>(node, id, value);
}
void PipeSink::setFloat(NodeId node, std::int32_t id, double value) {
  send<&Sink::setFloat>(node, id, value);
}
void PipeSink::setVector(NodeId node, std::int32_t id, const Vector &value) {
  send<&Sink::setVector>(node, id, value);
}
void PipeSink::setString(NodeId node, std::int32_t id, const std::string &value) {
  send<&Sink::setString>(node, id, value);
}
void PipeSink::setFilename(NodeId node, std::int32_t id, const std::string &path) {
  send<&Sink::setFilename>(node, id, path);
}
void PipeSink::setLink(NodeId node, std::int32_t id, NodeId target) {
  send<&Sink::setLink>(node, id, target);
}
void PipeSink::channel(NodeId material, std::int32_t channel) {
  send<&Sink::channel>(material, channel);
}
void PipeSink::place(NodeId object, const Placement &p, std::int32_t order, const Matrix *matrix) {
  send<&Sink::place>(object, p, order, matrix);
}
// `points` and `polygons` may each be at most kMaxElements, 2^32; the importing process treats a
// larger count as a malformed message.
void PipeSink::reserve(NodeId object, NodeId uvwTag, std::uint64_t points, std::uint64_t polygons,
                       bool normals) {
  send<&Sink::reserve>(object, uvwTag, points, polygons, normals);
}
void PipeSink::appendPoints(NodeId object, const Vector *points, std::size_t n) {
  sendArray<&Sink::appendPoints>(object, points, n);
}
void PipeSink::appendPolygons(NodeId object, const Polygon *polygons, std::size_t n) {
  sendArray<&Sink::appendPolygons>(object, polygons, n);
}
void PipeSink::appendNormals(NodeId object, const Vector32 *normals, std::size_t n) {
  sendArray<&Sink::appendNormals>(object, normals, n);
}
void PipeSink::appendUVW(NodeId tag, const UVWCorners32 *corners, std::size_t n) {
  sendArray<&Sink::appendUVW>(tag, corners, n);
}
void PipeSink::range(NodeId tag, std::int32_t a, std::int32_t b) {
  send<&Sink::range>(tag, a, b);
}
void PipeSink::tagMaterial(NodeId tag, NodeId material) {
  send<&Sink::tagMaterial>(tag, material);
}
void PipeSink::key(NodeId track, double seconds, double value) {
  send<&Sink::key>(track, seconds, value);
}
// The bytes travel as a string, so a texture above kMaxString (1 GiB) makes the importing process
// end with a malformed message.
void PipeSink::embeddedTexture(const std::string &path, const std::string &bytes) {
  send<&Sink::embeddedTexture>(path, bytes);
}
void PipeSink::progress(double fraction) {
  send<&Sink::progress>(fraction);
  flush(); // so that the bar moves while the conversion goes on
}

// Flushed at once, because the importing process passes this change of phase to its `waiting`
// callback.
void PipeSink::readDone(double seconds) {
  op(kReadDone);
  f64(seconds);
  flush();
}

// Must be the last message: receive() returns on it and reads nothing further.
void PipeSink::refused(const std::string &reason) {
  op(kRefused);
  str(reason);
  flush();
}

// The counts of the finish message, in their order on the wire.
constexpr std::size_t ImportStats::*kFinishCounts[] = {
    &ImportStats::objects,  &ImportStats::polygonObjects, &ImportStats::points,
    &ImportStats::polygons, &ImportStats::materials,      &ImportStats::textures,
    &ImportStats::cameras,  &ImportStats::lights,         &ImportStats::tracks,
    &ImportStats::keys,     &ImportStats::bulkBytes,      &ImportStats::texturesWritten};

// The last message of a successful run. The order of fields here is repeated by hand in the
// kFinish case of receive(), unlike that of the table's messages; change both together.
void PipeSink::finish(const ImportStats &s) {
  op(kFinish);
  for (std::size_t ImportStats::*count : kFinishCounts)
    u64(s.*count);
  f64(s.convertSeconds);
  f64(s.startSeconds);
  for (const std::vector<std::string> *lines :
       {&s.warnings, &s.warningCodes, &s.warningObjects, &s.notes}) {
    // Warnings, codes and objects of equal length are cut to the same length here, which keeps the
    // receiver's test for equal sizes true.
    const std::uint32_t n =
        static_cast<std::uint32_t>(std::min<std::size_t>(lines->size(), kMaxWarnings));
    u32(n);
    for (std::uint32_t i = 0; i < n; ++i)
      str((*lines)[i]);
  }
  str(s.unit);
  str(s.unitSource);
  f64(s.unitFactor);
  str(s.upAxis);
  flush();
}

// ---------------------------------------------------------------- receiving

namespace {

// Reads the pipe through a 64 KiB buffer, with a deadline for the whole transfer and a callback
// during silence. It reads ahead into later messages, so everything taken from this descriptor
// must come through the same Source.
class Source {
public:
  // `waiting` and `readDone` are kept as references and must outlive this object. That is how a
  // change receive() makes to its flag reaches the next callback.
  Source(int fd, std::chrono::steady_clock::time_point deadline, double interval,
         const std::function<void(bool)> &waiting, const bool &readDone)
      : fd_(fd), deadline_(deadline), interval_(interval), waiting_(waiting), readDone_(readDone) {}

  bool timedOut() const { return timedOut_; }

  // Exactly n bytes, or false at the pipe's end or the deadline.
  bool read(void *out, std::size_t n) {
    char *p = static_cast<char *>(out);
    while (n > 0) {
      // The descriptor is read only when the buffer is used up, or bytes would overtake those
      // still in it. If 100000 bytes are wanted and a direct read brings 65536, the remaining
      // 34464 come through the buffer.
      if (pos_ == end_) {
        // Big blocks go straight to their place.
        if (n >= sizeof buf_) {
          const ssize_t r = readSome(p, n);
          if (r <= 0)
            return false;
          p += r;
          n -= static_cast<std::size_t>(r);
          continue;
        }
        const ssize_t r = readSome(buf_, sizeof buf_);
        if (r <= 0)
          return false;
        pos_ = 0;
        end_ = static_cast<std::size_t>(r);
      }
      const std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(p, buf_ + pos_, take);
      pos_ += take;
      p += take;
      n -= take;
    }
    return true;
  }

private:
  // Returns the number of bytes read, 0 at the end of the pipe, or -1 on an error or at the
  // deadline; only the deadline sets timedOut_.
  ssize_t readSome(char *out, std::size_t n) {
    for (;;) {
      // Tested on every round, even when data is ready, so that a steady trickle of bytes cannot
      // put off the deadline.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        timedOut_ = true;
        return -1;
      }
      const double left = std::chrono::duration<double>(deadline_ - now).count();
      pollfd pfd{fd_, POLLIN, 0};
      // Sleeps until the deadline or for one interval, whichever is shorter. The extra millisecond
      // makes up for the truncation: with 0.0004 s left the wait is 1 ms and not 0, which would
      // spin. An interval of 0.25 s gives 251 ms.
      const int ms = static_cast<int>(std::min(left, interval_) * 1000) + 1;
      const int ready = ::poll(&pfd, 1, ms);
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        return -1;
      }
      if (ready == 0) {
        if (waiting_)
          waiting_(readDone_);
        continue;
      }
      // poll() also reports a writer that has closed its end; the read then returns what is left
      // and finally 0.
      const ssize_t r = ::read(fd_, out, n);
      if (r < 0 && errno == EINTR)
        continue;
      return r;
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  double interval_;
  const std::function<void(bool)> &waiting_;
  const bool &readDone_;
  bool timedOut_ = false;
  char buf_[1 << 16];
  std::size_t pos_ = 0, end_ = 0;
};

// A field read back by the type of its parameter.
template <class P> struct Field {
  using T = Bare<P>;
  // An array's pointer parameter fails here, so an operation with one must fit the array form of
  // decode() below.
  static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
  T value{};
  bool read(Source &in) { return in.read(&value, sizeof value); }
  T get() const { return value; }
};
// Read as an integer first, because a bool must not hold a byte other than 0 or 1; any other value
// makes the message malformed.
template <> struct Field<bool> {
  std::uint8_t value = 0;
  bool read(Source &in) { return in.read(&value, 1) && value <= 1; }
  bool get() const { return value != 0; }
};
// Applies to every 64-bit parameter of the table's operations, which are the two counts of
// reserve(). The limit stops an absurd reservation before the sink sees it.
template <> struct Field<std::uint64_t> { // counts
  std::uint64_t value = 0;
  bool read(Source &in) { return in.read(&value, sizeof value) && value <= kMaxElements; }
  std::uint64_t get() const { return value; }
};
template <> struct Field<const std::string &> {
  std::string value;
  bool read(Source &in) {
    std::uint64_t n = 0;
    if (!in.read(&n, sizeof n) || n > kMaxString)
      return false;
    // In steps, so that a count the stream does not hold costs no more
    // memory than the bytes that are there.
    constexpr std::uint64_t kStep = 1 << 20;
    value.clear();
    // A count of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB.
    for (std::uint64_t done = 0; done < n;) {
      const std::uint64_t take = std::min(kStep, n - done);
      value.resize(done + take);
      if (!in.read(value.data() + done, take))
        return false;
      done += take;
    }
    return true;
  }
  const std::string &get() const { return value; }
};
template <> struct Field<const Matrix *> {
  Matrix value{};
  std::uint8_t has = 0;
  bool read(Source &in) {
    return in.read(&has, 1) && has <= 1 && (!has || in.read(&value, sizeof value));
  }
  // Points into this field, which lives only as long as the call in decode(); a sink that needs
  // the matrix later must copy it.
  const Matrix *get() const { return has ? &value : nullptr; }
};

// The pieces of the arrays, read into buffers kept between messages.
struct Buffers {
  std::tuple<std::vector<Vector>, std::vector<Polygon>, std::vector<Vector32>,
             std::vector<UVWCorners32>>
      arrays;
  // Chosen by element type, so the types in the tuple must differ from one another.
  template <class T> std::vector<T> &of() { return std::get<std::vector<T>>(arrays); }
};

// Reads an operation's fields by its parameters and calls it.
template <class R, class... A>
bool decode(Source &in, Sink &sink, Buffers &, R (Sink::*operation)(A...)) {
  std::tuple<Field<A>...> fields;
  // The fold reads from left to right and stops at the first field that fails; the sink is then
  // not called, so no operation runs on half a message.
  const bool ok = std::apply([&](auto &...f) { return (f.read(in) && ...); }, fields);
  if (ok)
    std::apply([&](auto &...f) { (sink.*operation)(f.get()...); }, fields);
  return ok;
}

template <class T>
bool decode(Source &in, Sink &sink, Buffers &buffers,
            void (Sink::*operation)(NodeId, const T *, std::size_t)) {
  NodeId node = 0;
  std::uint64_t n = 0;
  // Dividing the limit avoids an overflow in n * sizeof(T): for 16-byte elements at most 1048576
  // pass. It also bounds the resize below to 16 MiB.
  if (!in.read(&node, sizeof node) || !in.read(&n, sizeof n) || n > kMaxPiece / sizeof(T))
    return false;
  std::vector<T> &v = buffers.of<T>();
  v.resize(n);
  if (!in.read(v.data(), n * sizeof(T)))
    return false;
  (sink.*operation)(node, v.data(), v.size());
  return true;
}

// A piece in the shared room: its description is checked against the
// room's size before the room is touched (the reading process reads hostile
// files), the elements are copied into the document once, and the slot is
// handed back. The reading process may still write to the slot meanwhile:
// that changes only the values appended, which the document's validation
// judges afterwards, as it would values sent through the pipe.
template <class T>
bool applyShared(Sink &sink, const SharedRoom &room,
                 void (Sink::*operation)(NodeId, const T *, std::size_t), NodeId node,
                 std::uint64_t n, std::uint64_t offset) {
  // The order matters: the bound on n keeps the product from overflowing, and the one on the
  // offset keeps the subtraction from wrapping. In a room of 8192 bytes, offset 8000 leaves 192: 8
  // elements of 24 bytes fit, 9 do not.
  if (n > kPiece / sizeof(T) || offset > room.size || n * sizeof(T) > room.size - offset ||
      offset % alignof(T) != 0)
    return false;
  (sink.*operation)(node, reinterpret_cast<const T *>(room.base + offset),
                    static_cast<std::size_t>(n));
  // Only after the operation has returned, since the reading process may refill the slot once it
  // gets the byte. Exactly one byte per piece, as slot() counts them.
  if (room.returnFd >= 0) {
    const char freed = 0;
    // Never blocks and never raises SIGPIPE: a reading process that has
    // ended or does not read its channel only loses its own slots.
    (void)::send(room.returnFd, &freed, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return true;
}

// Reads the description in the order sendArray wrote it. The inner code picks the element type; a
// code that is not one of the four array operations, or a message of this kind without a room, is
// malformed.
bool decodeShared(Source &in, Sink &sink, const SharedRoom &room) {
  std::uint8_t code = 0;
  NodeId node = 0;
  std::uint64_t n = 0, offset = 0;
  if (room.slots() == 0 || !in.read(&code, 1) || !in.read(&node, sizeof node) ||
      !in.read(&n, sizeof n) || !in.read(&offset, sizeof offset))
    return false;
  switch (code) {
  case CodeOf<&Sink::appendPoints>::value:
    return applyShared(sink, room, &Sink::appendPoints, node, n, offset);
  case CodeOf<&Sink::appendPolygons>::value:
    return applyShared(sink, room, &Sink::appendPolygons, node, n, offset);
  case CodeOf<&Sink::appendNormals>::value:
    return applyShared(sink, room, &Sink::appendNormals, node, n, offset);
  case CodeOf<&Sink::appendUVW>::value:
    return applyShared(sink, room, &Sink::appendUVW, node, n, offset);
  default:
    return false;
  }
}

} // namespace

// Applies messages until the stream finishes, is refused, breaks or times out. Operations take
// effect as they arrive, so after anything but a finish the document may be partly built and the
// caller must go by the result. A pipe that ends inside a table message counts as malformed; one
// that ends between messages just ends the loop.
Received receive(int fd, DocumentSink &sink, ImportStats &stats,
                 std::chrono::steady_clock::time_point deadline, double interval,
                 const std::function<void(bool readDone)> &waiting, const SharedRoom &room) {
  Received got;
  bool readDone = false;
  // On the heap, as it holds its 64 KiB buffer within itself.
  auto in = std::make_unique<Source>(fd, deadline, interval, waiting, readDone);
  auto u32 = [&](std::uint32_t &v) { return in->read(&v, sizeof v); };
  auto u64 = [&](std::uint64_t &v) { return in->read(&v, sizeof v); };
  auto f64 = [&](double &v) { return in->read(&v, sizeof v); };
  auto str = [&](std::string &s) {
    Field<const std::string &> f;
    if (!f.read(*in))
      return false;
    s = std::move(f.value);
    return true;
  };
  Buffers buffers;

  for (;;) {
    std::uint8_t code = 0;
    if (!in->read(&code, 1))
      break;
    bool ok = true;
    std::string a;
    switch (code) {
#define ASSET_WIRE_DECODE(code, name)                                                              \
  case code:                                                                                       \
    ok = decode(*in, sink, buffers, Message<code>::operation);                                     \
    break;
      ASSET_WIRE_MESSAGES(ASSET_WIRE_DECODE)
#undef ASSET_WIRE_DECODE
    case kSharedPiece:
      ok = decodeShared(*in, sink, room);
      break;
    case kReadDone:
      ok = f64(got.readSeconds);
      // The source refers to this variable, so its callbacks report true from here on.
      readDone = true;
      break;
    case kRefused:
      ok = str(got.error);
      got.refused = ok;
      return got;
    case kFinish: {
      // Held here until the whole message has proved good; the lists and strings go straight into
      // `stats`.
      std::uint64_t counts[std::size(kFinishCounts)] = {};
      for (std::uint64_t &n : counts)
        ok = ok && u64(n);
      ok = ok && f64(stats.convertSeconds) && f64(stats.startSeconds);
      for (std::vector<std::string> *lines :
           {&stats.warnings, &stats.warningCodes, &stats.warningObjects, &stats.notes}) {
        std::uint32_t count = 0;
        ok = ok && u32(count) && count <= kMaxWarnings;
        for (std::uint32_t i = 0; ok && i < count; ++i) {
          ok = str(a);
          // Added to what `stats` already holds, so the comparison of sizes below counts earlier
          // entries too.
          lines->push_back(a);
        }
      }
      // Each warning needs its code and its object: 3 warnings with 2 codes are malformed. Notes
      // stand alone and may have any count up to the limit.
      ok = ok && stats.warningCodes.size() == stats.warnings.size() &&
           stats.warningObjects.size() == stats.warnings.size();
      ok = ok && str(stats.unit) && str(stats.unitSource) && f64(stats.unitFactor) &&
           str(stats.upAxis);
      if (!ok)
        break;
      for (std::size_t i = 0; i < std::size(kFinishCounts); ++i)
        stats.*kFinishCounts[i] = static_cast<std::size_t>(counts[i]);
      got.finished = true;
      return got;
    }
    // With no length in the message an unknown code cannot be skipped, so reading stops here.
    default:
      ok = false;
      break;
    }
    if (!ok) {
      // A field cut off by the deadline also fails to read, but that is reported as a timeout and
      // not as bad data.
      got.malformed = !in->timedOut();
      break;
    }
  }
  got.timedOut = in->timedOut();
  return got;
}

} // namespace assetimport::detail

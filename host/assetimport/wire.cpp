#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace assetimport::detail {

namespace {

enum Op : std::uint8_t {
  kDocument = 1,
  kObject,
  kMaterial,
  kShader,
  kTag,
  kTrack,
  kInt,
  kFloat,
  kVector,
  kString,
  kFilename,
  kLink,
  kChannel,
  kPlace,
  kReserve,
  kPoints,
  kPolygons,
  kNormals,
  kUVW,
  kRange,
  kTagMaterial,
  kKey,
  kProgress,
  kReadDone,
  kRefused,
  kFinish,
  kTexture,
};

// Longest string and largest array a message may carry.
constexpr std::uint64_t kMaxString = 1u << 26;
constexpr std::uint64_t kMaxElements = std::uint64_t(1) << 32;
constexpr std::uint64_t kMaxPiece = std::uint64_t(1) << 24; // bytes
constexpr std::uint32_t kMaxWarnings = 1000;
constexpr std::uint64_t kMaxTexture = std::uint64_t(1) << 30; // bytes

} // namespace

// ---------------------------------------------------------------- sending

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
  buf_.clear();
}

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
  op(kDocument);
  str(name);
  str(folder);
  str(fileName);
}

NodeId PipeSink::object(std::int32_t type, const std::string &name, NodeId parent) {
  op(kObject);
  i32(type);
  str(name);
  u32(parent);
  return made();
}

NodeId PipeSink::material(std::int32_t type, const std::string &name) {
  op(kMaterial);
  i32(type);
  str(name);
  return made();
}

NodeId PipeSink::shader(NodeId material, std::int32_t type) {
  op(kShader);
  u32(material);
  i32(type);
  return made();
}

NodeId PipeSink::tag(NodeId object, std::int32_t type, const std::string &name) {
  op(kTag);
  u32(object);
  i32(type);
  str(name);
  return made();
}

NodeId PipeSink::track(NodeId object, std::int32_t parameter, std::int32_t component,
                       const std::string &name) {
  op(kTrack);
  u32(object);
  i32(parameter);
  i32(component);
  str(name);
  return made();
}

void PipeSink::setInt(NodeId node, std::int32_t id, std::int32_t value) {
  op(kInt);
  u32(node);
  i32(id);
  i32(value);
}

void PipeSink::setFloat(NodeId node, std::int32_t id, double value) {
  op(kFloat);
  u32(node);
  i32(id);
  f64(value);
}

void PipeSink::setVector(NodeId node, std::int32_t id, const Vector &value) {
  op(kVector);
  u32(node);
  i32(id);
  put(&value, sizeof value);
}

void PipeSink::setString(NodeId node, std::int32_t id, const std::string &value) {
  op(kString);
  u32(node);
  i32(id);
  str(value);
}

void PipeSink::setFilename(NodeId node, std::int32_t id, const std::string &path) {
  op(kFilename);
  u32(node);
  i32(id);
  str(path);
}

void PipeSink::setLink(NodeId node, std::int32_t id, NodeId target) {
  op(kLink);
  u32(node);
  i32(id);
  u32(target);
}

void PipeSink::channel(NodeId material, std::int32_t channel) {
  op(kChannel);
  u32(material);
  i32(channel);
}

void PipeSink::place(NodeId object, const Placement &p, std::int32_t order, const Matrix *matrix) {
  op(kPlace);
  u32(object);
  put(&p, sizeof p);
  i32(order);
  const std::uint8_t has = matrix ? 1 : 0;
  put(&has, 1);
  if (matrix)
    put(matrix, sizeof *matrix);
}

void PipeSink::reserve(NodeId object, NodeId uvwTag, std::uint64_t points, std::uint64_t polygons,
                       bool normals) {
  op(kReserve);
  u32(object);
  u32(uvwTag);
  u64(points);
  u64(polygons);
  const std::uint8_t n = normals ? 1 : 0;
  put(&n, 1);
}

void PipeSink::pieces(std::uint8_t code, NodeId node, const void *data, std::size_t n,
                      std::size_t elementSize) {
  const char *p = static_cast<const char *>(data);
  const std::size_t per = std::max<std::size_t>(1, kPiece / elementSize);
  while (n > 0) {
    const std::size_t take = std::min(n, per);
    op(code);
    u32(node);
    u64(take);
    bulk(p, take * elementSize);
    p += take * elementSize;
    n -= take;
  }
}

void PipeSink::appendPoints(NodeId object, const Vector *points, std::size_t n) {
  pieces(kPoints, object, points, n, sizeof(Vector));
}

void PipeSink::appendPolygons(NodeId object, const Polygon *polygons, std::size_t n) {
  pieces(kPolygons, object, polygons, n, sizeof(Polygon));
}

void PipeSink::appendNormals(NodeId object, const Vector32 *normals, std::size_t n) {
  pieces(kNormals, object, normals, n, sizeof(Vector32));
}

void PipeSink::appendUVW(NodeId tag, const UVWCorners32 *corners, std::size_t n) {
  pieces(kUVW, tag, corners, n, sizeof(UVWCorners32));
}

void PipeSink::range(NodeId tag, std::int32_t a, std::int32_t b) {
  op(kRange);
  u32(tag);
  i32(a);
  i32(b);
}

void PipeSink::tagMaterial(NodeId tag, NodeId material) {
  op(kTagMaterial);
  u32(tag);
  u32(material);
}

void PipeSink::key(NodeId track, double seconds, double value) {
  op(kKey);
  u32(track);
  f64(seconds);
  f64(value);
}

void PipeSink::embeddedTexture(const std::string &path, const std::string &bytes) {
  op(kTexture);
  str(path);
  u64(bytes.size());
  bulk(bytes.data(), bytes.size());
}

void PipeSink::progress(double fraction) {
  op(kProgress);
  f64(fraction);
  flush(); // so that the bar moves while the conversion goes on
}

void PipeSink::readDone(double seconds) {
  op(kReadDone);
  f64(seconds);
  flush();
}

void PipeSink::refused(const std::string &reason) {
  op(kRefused);
  str(reason);
  flush();
}

void PipeSink::finish(const ImportStats &s) {
  op(kFinish);
  const std::uint64_t counts[] = {s.objects,   s.polygonObjects, s.points,    s.polygons,
                                  s.materials, s.textures,       s.cameras,   s.lights,
                                  s.tracks,    s.keys,           s.bulkBytes, s.texturesWritten};
  for (std::uint64_t c : counts)
    u64(c);
  f64(s.convertSeconds);
  f64(s.startSeconds);
  for (const std::vector<std::string> *lines : {&s.warnings, &s.notes}) {
    const std::uint32_t n =
        static_cast<std::uint32_t>(std::min<std::size_t>(lines->size(), kMaxWarnings));
    u32(n);
    for (std::uint32_t i = 0; i < n; ++i)
      str((*lines)[i]);
  }
  flush();
}

// ---------------------------------------------------------------- receiving

namespace {

class Source {
public:
  Source(int fd, std::chrono::steady_clock::time_point deadline, double interval,
         const std::function<void(bool)> &waiting, const bool &readDone)
      : fd_(fd), deadline_(deadline), interval_(interval), waiting_(waiting), readDone_(readDone) {}

  bool timedOut() const { return timedOut_; }

  // Exactly n bytes, or false at the pipe's end or the deadline.
  bool read(void *out, std::size_t n) {
    char *p = static_cast<char *>(out);
    while (n > 0) {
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
  ssize_t readSome(char *out, std::size_t n) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        timedOut_ = true;
        return -1;
      }
      const double left = std::chrono::duration<double>(deadline_ - now).count();
      pollfd pfd{fd_, POLLIN, 0};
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

} // namespace

Received receive(int fd, DocumentSink &sink, ImportStats &stats,
                 std::chrono::steady_clock::time_point deadline, double interval,
                 const std::function<void(bool readDone)> &waiting) {
  Received got;
  bool readDone = false;
  auto in = std::make_unique<Source>(fd, deadline, interval, waiting, readDone);
  auto u32 = [&](std::uint32_t &v) { return in->read(&v, sizeof v); };
  auto i32 = [&](std::int32_t &v) { return in->read(&v, sizeof v); };
  auto u64 = [&](std::uint64_t &v) { return in->read(&v, sizeof v); };
  auto f64 = [&](double &v) { return in->read(&v, sizeof v); };
  auto str = [&](std::string &s) {
    std::uint64_t n = 0;
    if (!u64(n) || n > kMaxString)
      return false;
    s.resize(n);
    return in->read(s.data(), n);
  };
  // A piece of an array, read into a reused buffer of its element type.
  std::vector<Vector> points;
  std::vector<Polygon> polygons;
  std::vector<Vector32> normals;
  std::vector<UVWCorners32> corners;
  auto array = [&](auto &v) {
    std::uint64_t n = 0;
    if (!u64(n) || n > kMaxPiece / sizeof v[0])
      return false;
    v.resize(n);
    return in->read(v.data(), n * sizeof v[0]);
  };

  for (;;) {
    std::uint8_t code = 0;
    if (!in->read(&code, 1))
      break;
    bool ok = true;
    std::uint32_t node = 0, other = 0;
    std::int32_t type = 0, id = 0, value = 0;
    double f = 0, g = 0;
    std::string a, b, c;
    switch (code) {
    case kDocument:
      ok = str(a) && str(b) && str(c);
      if (ok)
        sink.document(a, b, c);
      break;
    case kObject:
      ok = i32(type) && str(a) && u32(other);
      if (ok)
        sink.object(type, a, other);
      break;
    case kMaterial:
      ok = i32(type) && str(a);
      if (ok)
        sink.material(type, a);
      break;
    case kShader:
      ok = u32(other) && i32(type);
      if (ok)
        sink.shader(other, type);
      break;
    case kTag:
      ok = u32(other) && i32(type) && str(a);
      if (ok)
        sink.tag(other, type, a);
      break;
    case kTrack:
      ok = u32(other) && i32(type) && i32(id) && str(a);
      if (ok)
        sink.track(other, type, id, a);
      break;
    case kInt:
      ok = u32(node) && i32(id) && i32(value);
      if (ok)
        sink.setInt(node, id, value);
      break;
    case kFloat:
      ok = u32(node) && i32(id) && f64(f);
      if (ok)
        sink.setFloat(node, id, f);
      break;
    case kVector: {
      Vector v;
      ok = u32(node) && i32(id) && in->read(&v, sizeof v);
      if (ok)
        sink.setVector(node, id, v);
      break;
    }
    case kString:
    case kFilename:
      ok = u32(node) && i32(id) && str(a);
      if (ok && code == kString)
        sink.setString(node, id, a);
      else if (ok)
        sink.setFilename(node, id, a);
      break;
    case kLink:
      ok = u32(node) && i32(id) && u32(other);
      if (ok)
        sink.setLink(node, id, other);
      break;
    case kChannel:
      ok = u32(node) && i32(id);
      if (ok)
        sink.channel(node, id);
      break;
    case kPlace: {
      Placement p;
      Matrix m;
      std::uint8_t has = 0;
      ok = u32(node) && in->read(&p, sizeof p) && i32(type) && in->read(&has, 1) &&
           (!has || in->read(&m, sizeof m));
      if (ok)
        sink.place(node, p, type, has ? &m : nullptr);
      break;
    }
    case kReserve: {
      std::uint64_t pointCount = 0, polygonCount = 0;
      std::uint8_t withNormals = 0;
      ok = u32(node) && u32(other) && u64(pointCount) && u64(polygonCount) &&
           in->read(&withNormals, 1) && pointCount <= kMaxElements && polygonCount <= kMaxElements;
      if (ok)
        sink.reserve(node, other, pointCount, polygonCount, withNormals != 0);
      break;
    }
    case kPoints:
      ok = u32(node) && array(points);
      if (ok)
        sink.appendPoints(node, points.data(), points.size());
      break;
    case kPolygons:
      ok = u32(node) && array(polygons);
      if (ok)
        sink.appendPolygons(node, polygons.data(), polygons.size());
      break;
    case kNormals:
      ok = u32(node) && array(normals);
      if (ok)
        sink.appendNormals(node, normals.data(), normals.size());
      break;
    case kUVW:
      ok = u32(node) && array(corners);
      if (ok)
        sink.appendUVW(node, corners.data(), corners.size());
      break;
    case kRange:
      ok = u32(node) && i32(id) && i32(value);
      if (ok)
        sink.range(node, id, value);
      break;
    case kTagMaterial:
      ok = u32(node) && u32(other);
      if (ok)
        sink.tagMaterial(node, other);
      break;
    case kKey:
      ok = u32(node) && f64(f) && f64(g);
      if (ok)
        sink.key(node, f, g);
      break;
    case kProgress:
      ok = f64(f);
      if (ok)
        sink.progress(f);
      break;
    case kReadDone:
      ok = f64(got.readSeconds);
      readDone = true;
      break;
    case kRefused:
      ok = str(got.error);
      got.refused = ok;
      return got;
    case kTexture: {
      std::uint64_t n = 0;
      ok = str(a) && u64(n) && n <= kMaxTexture;
      if (ok) {
        b.resize(n);
        ok = in->read(b.data(), n);
      }
      if (ok)
        sink.embeddedTexture(a, b);
      break;
    }
    case kFinish: {
      std::uint64_t counts[12] = {};
      for (std::uint64_t &n : counts)
        ok = ok && u64(n);
      ok = ok && f64(stats.convertSeconds) && f64(stats.startSeconds);
      for (std::vector<std::string> *lines : {&stats.warnings, &stats.notes}) {
        std::uint32_t count = 0;
        ok = ok && u32(count) && count <= kMaxWarnings;
        for (std::uint32_t i = 0; ok && i < count; ++i) {
          ok = str(a);
          lines->push_back(a);
        }
      }
      if (!ok)
        break;
      stats.objects = counts[0];
      stats.polygonObjects = counts[1];
      stats.points = counts[2];
      stats.polygons = counts[3];
      stats.materials = counts[4];
      stats.textures = counts[5];
      stats.cameras = counts[6];
      stats.lights = counts[7];
      stats.tracks = counts[8];
      stats.keys = counts[9];
      stats.bulkBytes = counts[10];
      stats.texturesWritten = counts[11];
      got.finished = true;
      return got;
    }
    default:
      ok = false;
      break;
    }
    if (!ok) {
      got.malformed = !in->timedOut();
      break;
    }
  }
  got.timedOut = in->timedOut();
  return got;
}

} // namespace assetimport::detail

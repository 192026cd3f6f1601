#include "sink.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace assetimport::detail {

template <class T> T *DocumentSink::get(NodeId id, Kind kind) {
  if (id == 0 || id > nodes_.size() || nodes_[id - 1].kind != kind) {
    sound_ = false;
    return nullptr;
  }
  return static_cast<T *>(nodes_[id - 1].node);
}

template <class F> void DocumentSink::with(NodeId id, F f) {
  if (id == 0 || id > nodes_.size()) {
    sound_ = false;
    return;
  }
  const Entry &e = nodes_[id - 1];
  switch (e.kind) {
  case Kind::Object:
    f(*static_cast<memhost::MemObject *>(e.node));
    break;
  case Kind::Material:
    f(*static_cast<memhost::MemMaterial *>(e.node));
    break;
  case Kind::Shader:
    f(*static_cast<memhost::MemShader *>(e.node));
    break;
  case Kind::Tag:
    f(*static_cast<memhost::MemTag *>(e.node));
    break;
  case Kind::Track:
    f(*static_cast<memhost::MemTrack *>(e.node));
    break;
  }
}

void DocumentSink::document(const std::string &name, const std::string &folder,
                            const std::string &fileName) {
  doc_.setName(name);
  doc_.setFolder(folder);
  doc_.setFileName(fileName);
}

NodeId DocumentSink::object(std::int32_t type, const std::string &name, NodeId parent) {
  memhost::MemObject *p = nullptr;
  if (parent != 0 && !(p = get<memhost::MemObject>(parent, Kind::Object)))
    return 0;
  return add(Kind::Object, &doc_.addObject(type, name, p));
}

NodeId DocumentSink::material(std::int32_t type, const std::string &name) {
  return add(Kind::Material, &doc_.addMaterial(type, name));
}

NodeId DocumentSink::shader(NodeId material, std::int32_t type) {
  auto *m = get<memhost::MemMaterial>(material, Kind::Material);
  return m ? add(Kind::Shader, &m->addShader(type)) : 0;
}

NodeId DocumentSink::tag(NodeId object, std::int32_t type, const std::string &name) {
  auto *o = get<memhost::MemObject>(object, Kind::Object);
  return o ? add(Kind::Tag, &o->addTag(type, name)) : 0;
}

NodeId DocumentSink::track(NodeId object, std::int32_t parameter, std::int32_t component,
                           const std::string &name) {
  auto *o = get<memhost::MemObject>(object, Kind::Object);
  return o ? add(Kind::Track, &o->addTrack(parameter, component, name)) : 0;
}

void DocumentSink::setInt(NodeId node, std::int32_t id, std::int32_t value) {
  with(node, [&](auto &n) { n.setInt(id, value); });
}

void DocumentSink::setFloat(NodeId node, std::int32_t id, double value) {
  with(node, [&](auto &n) { n.setFloat(id, value); });
}

void DocumentSink::setVector(NodeId node, std::int32_t id, const Vector &value) {
  with(node, [&](auto &n) { n.setVector(id, value); });
}

void DocumentSink::setString(NodeId node, std::int32_t id, const std::string &value) {
  with(node, [&](auto &n) { n.setString(id, value); });
}

void DocumentSink::setFilename(NodeId node, std::int32_t id, const std::string &path) {
  with(node, [&](auto &n) { n.setFilename(id, path); });
}

void DocumentSink::setLink(NodeId node, std::int32_t id, NodeId target) {
  const hostapi::Node *t = nullptr;
  if (target != 0) {
    if (target > nodes_.size()) {
      sound_ = false;
      return;
    }
    t = nodes_[target - 1].node;
  }
  with(node, [&](auto &n) { n.setLink(id, t); });
}

void DocumentSink::channel(NodeId material, std::int32_t channel) {
  if (auto *m = get<memhost::MemMaterial>(material, Kind::Material))
    m->setChannel(channel, true);
}

void DocumentSink::place(NodeId object, const Placement &p, std::int32_t order,
                         const Matrix *matrix) {
  auto *o = get<memhost::MemObject>(object, Kind::Object);
  if (!o)
    return;
  o->setPosition(p.pos).setRotation(p.rot).setScale(p.scale).setRotationOrder(order);
  if (matrix)
    o->setMatrix(*matrix);
}

namespace {

// Asks for huge pages under an array's room: the document's bulk arrays are
// filled once, front to back, and a fresh process then takes one fault per
// 2 MiB instead of one per page (6 to 8 % less load time for a big
// mesh). Only a hint: the kernel may decline it. Only for big arrays
// (which have a mapping of their own): marking pieces of the heap under many
// small ones would split it into as many mappings.
template <class T> void preferHugePages(std::vector<T> &v) {
  constexpr std::size_t kLeast = std::size_t(8) << 20;
  if (v.capacity() * sizeof(T) < kLeast)
    return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + v.capacity() * sizeof(T)) & ~(page - 1);
  if (v.data() && last > first)
    ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

} // namespace

void DocumentSink::reserve(NodeId object, NodeId uvwTag, std::uint64_t points,
                           std::uint64_t polygons, bool normals) {
  auto *o = get<memhost::MemObject>(object, Kind::Object);
  if (!o)
    return;
  // A hint from the reading process: it claims at most kMaxReserve elements
  // of each array up front, bigger arrays grow as their pieces arrive, so
  // that a damaged message cannot make this process claim memory that no
  // data backs.
  constexpr std::uint64_t kMaxReserve = std::uint64_t(1) << 24;
  points = std::min(points, kMaxReserve);
  polygons = std::min(polygons, kMaxReserve);
  o->pointData().reserve(points);
  preferHugePages(o->pointData());
  o->polygonData().reserve(polygons);
  preferHugePages(o->polygonData());
  if (normals) {
    o->setCornerNormals({});
    o->cornerNormalData().reserve(4 * polygons);
    preferHugePages(o->cornerNormalData());
  }
  if (uvwTag != 0)
    if (auto *t = get<memhost::MemTag>(uvwTag, Kind::Tag)) {
      t->uvwData().reserve(polygons);
      preferHugePages(t->uvwData());
    }
}

void DocumentSink::appendPoints(NodeId object, const Vector *points, std::size_t n) {
  if (auto *o = get<memhost::MemObject>(object, Kind::Object))
    o->pointData().insert(o->pointData().end(), points, points + n);
}

void DocumentSink::appendPolygons(NodeId object, const Polygon *polygons, std::size_t n) {
  if (auto *o = get<memhost::MemObject>(object, Kind::Object))
    o->polygonData().insert(o->polygonData().end(), polygons, polygons + n);
}

void DocumentSink::appendNormals(NodeId object, const Vector32 *normals, std::size_t n) {
  auto *o = get<memhost::MemObject>(object, Kind::Object);
  if (!o)
    return;
  if (!o->hasCornerNormals())
    o->setCornerNormals({});
  o->cornerNormalData().insert(o->cornerNormalData().end(), normals, normals + n);
}

void DocumentSink::appendUVW(NodeId tag, const UVWCorners32 *corners, std::size_t n) {
  if (auto *t = get<memhost::MemTag>(tag, Kind::Tag))
    t->uvwData().insert(t->uvwData().end(), corners, corners + n);
}

void DocumentSink::range(NodeId tag, std::int32_t a, std::int32_t b) {
  if (auto *t = get<memhost::MemTag>(tag, Kind::Tag))
    t->addRange(a, b);
}

void DocumentSink::tagMaterial(NodeId tag, NodeId material) {
  auto *t = get<memhost::MemTag>(tag, Kind::Tag);
  auto *m = get<memhost::MemMaterial>(material, Kind::Material);
  if (t && m)
    t->setMaterial(m);
}

void DocumentSink::key(NodeId track, double seconds, double value) {
  if (auto *t = get<memhost::MemTrack>(track, Kind::Track))
    t->addKey(seconds, value);
}

} // namespace assetimport::detail

/*
 * Builds a document in memory from calls that name nodes by number, while helper threads fault in
 * the pages of its big arrays ahead of the appends. Creating calls record each node in nodes_ and
 * hand out its id; later calls look that id up, and a bad one clears sound_ and leaves the
 * document unchanged instead of throwing. For a mesh, reserve comes first: it sizes the arrays and
 * starts the faulter on their rooms, then each append reports how far its array has filled. Before
 * an array moves or is replaced, the faulter must be stopped, since its helpers hold raw addresses
 * into it.
 */
#include "sink.h"

#include "pagefault.h"

#include <algorithm>
#include <cstdint>

namespace assetimport::detail {

// Ids count from 1, so id 1 is nodes_[0] and 0 stands for no node. The kind is compared before the
// cast because static_cast checks nothing at run time: a tag's id passed where an object is wanted
// gives null and clears sound_.
template <class T> T *DocumentSink::get(NodeId id, Kind kind) {
  if (id == 0 || id > nodes_.size() || nodes_[id - 1].kind != kind) {
    sound_ = false;
    return nullptr;
  }
  return static_cast<T *>(nodes_[id - 1].node);
}

// For setters that every kind of node has: the id is checked as in get, but the kind picks the
// cast instead of being demanded. f is instantiated for all five node types, so whatever it calls
// must exist on each of them.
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

// Parent 0 passes a null parent on. A parent id that is unknown or not an object creates nothing
// and returns 0; a caller that uses this 0 as a parent in turn gets an object with a null parent,
// with sound_ already cleared.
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
  // Remembered so that renameFile can find the parameters that hold a path without searching the
  // document.
  files_.push_back({node, id, path});
}

// Paths are compared as exact strings. The entry takes the new path too, so a second rename has to
// start from that: after a to b, renaming b to c finds the parameter, renaming a does not.
void DocumentSink::renameFile(const std::string &from, const std::string &to) {
  for (FileParameter &file : files_)
    if (file.path == from) {
      file.path = to;
      with(file.node, [&](auto &n) { n.setFilename(file.id, to); });
    }
}

// Target 0 sets a null link. The target may be of any kind, hence no call to get, but it must have
// been created before the link: an id beyond nodes_ leaves the parameter as it was.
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

// The rooms worth faulting in beside the appends: those of a few MiB and more
// (which have a mapping of their own).
constexpr std::size_t kLeastRoom = std::size_t(8) << 20;

// Measured by capacity, not size: it is the reserved part without elements yet that is worth
// faulting in. Call it after the reserve, when the address is the one the appends will write to.
template <class T> void addRoom(std::vector<RoomFaulter::Room> &rooms, const std::vector<T> &v) {
  if (v.data() && v.capacity() * sizeof(T) >= kLeastRoom)
    rooms.push_back({v.data(), v.capacity() * sizeof(T)});
}

} // namespace

// The old helpers are joined even when there are no new rooms. With none running, the lists can be
// replaced without the lock.
void RoomFaulter::start(std::vector<Room> rooms) {
  stop();
  if (rooms.empty())
    return;
  rooms_ = std::move(rooms);
  filled_.assign(rooms_.size(), 0);
  claimed_.assign(rooms_.size(), 0);
  stopping_ = false;
  // Fewer helpers fault in the rooms more slowly; without any the appends
  // fault in their pages themselves.
  workers_.start(kThreads, [this] { run(); });
}

// The bytes are the array's total so far, not the last piece. An address that matches no room,
// such as that of an array too small for one, is ignored.
void RoomFaulter::filled(const void *begin, std::size_t bytes) {
  if (workers_.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < rooms_.size(); ++i)
    if (rooms_[i].begin == begin) {
      filled_[i] = bytes;
      wake_.notify_all();
      return;
    }
}

void RoomFaulter::stop() {
  if (workers_.empty())
    return;
  {
    // Set under the lock, so that a helper cannot test the flag, miss the wake-up and then sleep
    // for good. The lock is released before the join because the helpers need it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.join();
  rooms_.clear();
  filled_.clear();
  claimed_.clear();
}

void RoomFaulter::run() {
  // Each pass claims at most one piece of every room, so that the rooms,
  // which fill side by side, are faulted in side by side; the helpers claim
  // pieces in turn and fault them in at the same time.
  constexpr std::size_t kPiece = std::size_t(2) << 20;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    bool worked = false, left = false;
    for (std::size_t i = 0; i < rooms_.size() && !stopping_; ++i) {
      const std::size_t bytes = rooms_[i].bytes;
      const std::size_t from = claimed_[i];
      // The end of the piece: at most kPiece further, at most kAhead beyond what is filled, and
      // not past the room. In a room of 9 MiB claimed up to 8, the last piece is 1 MiB at most.
      const std::size_t want = std::min({bytes, filled_[i] + kAhead, from + kPiece});
      left |= from < bytes;
      if (want <= from)
        continue;
      // Claimed before the lock is released, so that no other helper takes the same piece; the
      // slow faulting then runs without holding up filled or the other helpers.
      claimed_[i] = want;
      const auto begin = reinterpret_cast<std::uintptr_t>(rooms_[i].begin);
      lock.unlock();
      const bool ok = hostapi::faultInPages(reinterpret_cast<void *>(begin + from), want - from);
      lock.lock();
      // A failure ends this helper alone; pages not faulted in here are faulted in by the appends
      // that write them.
      if (!ok)
        return;
      worked = true;
    }
    if (stopping_ || !left)
      return;
    // A pass that claimed nothing held the lock throughout, so no call to filled can slip in
    // between the test and the wait. After a pass that did work the fill may have moved on, so the
    // rooms are looked at again first.
    if (!worked)
      wake_.wait(lock);
  }
}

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
  // The arrays of the object before are complete (its pieces all came
  // before this message), and these are about to move.
  faulter_.stop();
  std::vector<RoomFaulter::Room> rooms;
  o->pointData().reserve(points);
  addRoom(rooms, o->pointData());
  o->polygonData().reserve(polygons);
  addRoom(rooms, o->polygonData());
  if (normals) {
    o->setCornerNormals({});
    // Four normals to a polygon, one for each corner: 1,000 polygons reserve 4,000.
    o->cornerNormalData().reserve(4 * polygons);
    addRoom(rooms, o->cornerNormalData());
  }
  if (uvwTag != 0)
    if (auto *t = get<memhost::MemTag>(uvwTag, Kind::Tag)) {
      t->uvwData().reserve(polygons);
      addRoom(rooms, t->uvwData());
    }
  faulter_.start(std::move(rooms));
}

// The room test subtracts, so a huge n cannot overflow it: with capacity 100 and size 90, 10 more
// items fit and 11 stop the faulter. It then stays stopped for the other arrays too, until the
// next reserve. The items must not lie in v itself.
template <class T> void DocumentSink::append(std::vector<T> &v, const T *items, std::size_t n) {
  // An array that outgrows its room moves: the faulter must not be at work
  // in the memory it leaves.
  if (n > v.capacity() - v.size())
    faulter_.stop();
  v.insert(v.end(), items, items + n);
  faulter_.filled(v.data(), v.size() * sizeof(T));
}

void DocumentSink::appendPoints(NodeId object, const Vector *points, std::size_t n) {
  if (auto *o = get<memhost::MemObject>(object, Kind::Object))
    append(o->pointData(), points, n);
}

void DocumentSink::appendPolygons(NodeId object, const Polygon *polygons, std::size_t n) {
  if (auto *o = get<memhost::MemObject>(object, Kind::Object))
    append(o->polygonData(), polygons, n);
}

void DocumentSink::appendNormals(NodeId object, const Vector32 *normals, std::size_t n) {
  auto *o = get<memhost::MemObject>(object, Kind::Object);
  if (!o)
    return;
  if (!o->hasCornerNormals()) {
    // Setting the normals replaces an array the helpers may be working in, so they stop first.
    faulter_.stop();
    o->setCornerNormals({});
  }
  append(o->cornerNormalData(), normals, n);
}

void DocumentSink::appendUVW(NodeId tag, const UVWCorners32 *corners, std::size_t n) {
  if (auto *t = get<memhost::MemTag>(tag, Kind::Tag))
    append(t->uvwData(), corners, n);
}

void DocumentSink::range(NodeId tag, std::int32_t a, std::int32_t b) {
  if (auto *t = get<memhost::MemTag>(tag, Kind::Tag))
    t->addRange(a, b);
}

// Both ids are looked up before either is tested, so a bad one clears sound_ whichever it is, and
// the tag changes only when both are good.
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

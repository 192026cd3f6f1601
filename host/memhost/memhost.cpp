/*
 * Implements a host in memory: a document tree with parameters, animation and matrices, a
 * validator for it, and the services a plugin calls. Nodes are made through their document, and
 * parents, lists and sibling links hold plain pointers to them. Edits raise change counters, and
 * edits of placement or tree raise the document's matrix epoch, which makes the kept matrices
 * stale until the next read. For an animated frame the document's time is set, executePasses
 * writes the track values into the objects, and the getters then read them. MemHost records what
 * the plugin asks of it and deletes the commands and message listeners handed to it.
 */
#include "memhost.h"

#include "hostmath.h"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unordered_map>

namespace memhost {

// ---------------------------------------------------------------- parameters

Vector MemGradient::knotColor(std::int32_t index) const {
  if (index < 0 || index >= knotCount())
    return {};
  return knots_[static_cast<std::size_t>(index)].color;
}

namespace {
// Compares an entry with a bare id, as std::lower_bound needs; set, erase and find all rely on
// entries sorted by id.
bool idLess(const std::pair<std::int32_t, ParamValue> &p, std::int32_t id) {
  return p.first < id;
}
} // namespace

// Keeps the entries sorted with one per id: with ids 3 and 7 stored, setting 5 finds the place of
// 7 and inserts before it, while setting 7 replaces its value.
void ParamStore::set(std::int32_t id, ParamValue value) {
  auto it = std::lower_bound(values_.begin(), values_.end(), id, idLess);
  if (it != values_.end() && it->first == id)
    it->second = std::move(value);
  else
    values_.emplace(it, id, std::move(value));
}

bool ParamStore::erase(std::int32_t id) {
  auto it = std::lower_bound(values_.begin(), values_.end(), id, idLess);
  if (it == values_.end() || it->first != id)
    return false;
  values_.erase(it);
  return true;
}

// The pointer leads into the store itself, so it should not be kept over a later set or erase.
const ParamValue *ParamStore::find(std::int32_t id) const {
  auto it = std::lower_bound(values_.begin(), values_.end(), id, idLess);
  return it != values_.end() && it->first == id ? &it->second : nullptr;
}

// These getters set `out` to a neutral value before looking, so a caller that ignores the answer
// still reads a defined one. The stored type must match: a float is not cut down to an integer
// here.
template <class D, class B> bool MemNode<D, B>::getInt(std::int32_t id, std::int32_t &out) const {
  out = 0;
  const ParamValue *v = params_.find(id);
  if (!v || !std::holds_alternative<std::int32_t>(*v))
    return false;
  out = std::get<std::int32_t>(*v);
  return true;
}

template <class D, class B> bool MemNode<D, B>::getFloat(std::int32_t id, double &out) const {
  out = 0;
  const ParamValue *v = params_.find(id);
  if (!v)
    return false;
  if (auto *d = std::get_if<double>(v)) {
    out = *d;
    return true;
  }
  // An integer is accepted as a float, since each 32-bit integer has an exact double.
  if (auto *i = std::get_if<std::int32_t>(v)) {
    out = *i;
    return true;
  }
  return false;
}

template <class D, class B> bool MemNode<D, B>::getVector(std::int32_t id, Vector &out) const {
  out = {};
  const ParamValue *v = params_.find(id);
  if (!v || !std::holds_alternative<Vector>(*v))
    return false;
  out = std::get<Vector>(*v);
  return true;
}

template <class D, class B>
bool MemNode<D, B>::getString(std::int32_t id, hostapi::String &out) const {
  // The name lives in its own field, not among the parameters, so this id is answered first and
  // succeeds even for an empty name.
  if (id == hostapi::kNodeName) {
    out = hostapi::String(name_);
    return true;
  }
  out = hostapi::String();
  const ParamValue *v = params_.find(id);
  if (!v || !std::holds_alternative<hostapi::String>(*v))
    return false;
  out = std::get<hostapi::String>(*v);
  return true;
}

template <class D, class B>
bool MemNode<D, B>::getFilename(std::int32_t id, hostapi::Filename &out) const {
  out = hostapi::Filename();
  const ParamValue *v = params_.find(id);
  if (!v || !std::holds_alternative<hostapi::Filename>(*v))
    return false;
  out = std::get<hostapi::Filename>(*v);
  return true;
}

template <class D, class B>
bool MemNode<D, B>::getLink(std::int32_t id, const hostapi::Document *doc,
                            hostapi::Node *&out) const {
  out = nullptr;
  const ParamValue *v = params_.find(id);
  if (!v || !std::holds_alternative<Link>(*v))
    return false;
  // True means that a link parameter exists, not that it resolves: for a null target, another
  // document or a node the document does not own, `out` stays null.
  const hostapi::Node *target = std::get<Link>(*v).target;
  // A link resolves only in the document that holds both ends.
  if (target && doc == static_cast<const hostapi::Document *>(doc_) && doc_->owns(target))
    out = const_cast<hostapi::Node *>(target);
  return true;
}

template <class D, class B>
bool MemNode<D, B>::getGradient(std::int32_t id, const hostapi::Gradient *&out) const {
  out = nullptr;
  const ParamValue *v = params_.find(id);
  if (!v || !std::holds_alternative<std::shared_ptr<MemGradient>>(*v))
    return false;
  // The store's shared pointer keeps ownership; the caller gets a borrowed pointer, and a stored
  // null counts as no gradient.
  out = std::get<std::shared_ptr<MemGradient>>(*v).get();
  return out != nullptr;
}

// The member templates are defined in this source file, so each node type must be instantiated
// here for other sources to link. A new node type needs its own line.
template class MemNode<MemPlainNode, hostapi::Node>;
template class MemNode<MemObject, hostapi::Object>;
template class MemNode<MemTag, hostapi::Tag>;
template class MemNode<MemMaterial, hostapi::Material>;
template class MemNode<MemTrack, hostapi::Track>;
template class MemNode<MemDocument, hostapi::Document>;

// ---------------------------------------------------------------- nodes

MemPlainNode::MemPlainNode(MemDocument &doc, std::int32_t type, std::string name)
    : MemNode(doc, type, std::move(name), doc.nextGuid()) {}

// Siblings form a list through next_, so the former last child is linked to the new one before
// that is appended. The other functions that add nodes keep the same rule.
MemPlainNode &MemPlainNode::addChild(std::int32_t type, std::string name) {
  MemPlainNode &child = doc_->make<MemPlainNode>(type, std::move(name));
  if (!children_.empty())
    children_.back()->next_ = &child;
  children_.push_back(&child);
  return child;
}

Vector MemHairGuides::rootCoordinate(std::int32_t hair) const {
  if (hair < 0 || static_cast<std::size_t>(hair) >= roots_.size())
    return {};
  return roots_[static_cast<std::size_t>(hair)];
}

MemObject::MemObject(MemDocument &doc, std::int32_t type, std::string name)
    : MemNode(doc, type, std::move(name), doc.nextGuid()) {}

hostapi::Tag *MemObject::firstTag() const {
  return tags_.empty() ? nullptr : tags_[0];
}
hostapi::Track *MemObject::firstTrack() const {
  return tracks_.empty() ? nullptr : tracks_[0];
}

// A matrix set explicitly wins over position, rotation and scale. This computes the local matrix
// anew; getMl and getMg read the kept one.
Matrix MemObject::placement() const {
  if (explicitMl_)
    return ml_;
  // Most objects are only moved: without rotation and scale the product
  // is the move, its offset plus a zero as the product adds one (so a
  // negative zero reads as zero), whatever the rotation order.
  if (rot_.x == 0 && rot_.y == 0 && rot_.z == 0 && scale_.x == 1 && scale_.y == 1 && scale_.z == 1)
    return hostmath::Move({pos_.x + 0.0, pos_.y + 0.0, pos_.z + 0.0});
  return hostmath::localMatrix(pos_, rot_, scale_, order_);
}

// The epoch belongs to the whole document because moving one object also changes the world
// matrices of everything below it.
void MemObject::placementChanged() {
  touch(hostapi::kDirtyMatrix);
  ++doc_->matrixEpoch_;
}

// Like a host that keeps its objects' matrices, the matrices are computed
// once per epoch and read back until a placement or the tree changes.
Matrix MemObject::getMl() const {
  // The acquire load pairs with the release store in keepMatrices: a reader that sees the current
  // epoch also sees the matrices written before it, and needs no lock.
  if (keptEpoch_.load(std::memory_order_acquire) != doc_->matrixEpoch_)
    doc_->keepMatrices(*this);
  return ml_;
}

Matrix MemObject::getMg() const {
  if (keptEpoch_.load(std::memory_order_acquire) != doc_->matrixEpoch_)
    doc_->keepMatrices(*this);
  return mg_;
}

std::unique_ptr<hostapi::CornerNormals> MemObject::createCornerNormals() const {
  if (!hasNormals_)
    return nullptr;
  return std::make_unique<MemCornerNormals>(normals_.data(),
                                            static_cast<std::int32_t>(normals_.size()));
}

MemObject &MemObject::addChild(std::int32_t type, std::string name) {
  MemObject &child = doc_->make<MemObject>(type, std::move(name));
  child.parent_ = this;
  if (!children_.empty())
    children_.back()->next_ = &child;
  children_.push_back(&child);
  return child;
}

// A cache has this object as parent, so its world matrix builds on it, but it is not among the
// children. Walks of the tree must visit cache() and deformCache() separately, as the validator
// does.
MemObject &MemObject::makeCache(std::int32_t type, std::string name) {
  MemObject &c = doc_->make<MemObject>(type, std::move(name));
  c.parent_ = this;
  cache_ = &c;
  touch(hostapi::kDirtyCache);
  return c;
}

MemObject &MemObject::makeDeformCache(std::int32_t type, std::string name) {
  MemObject &c = doc_->make<MemObject>(type, std::move(name));
  c.parent_ = this;
  deformCache_ = &c;
  touch(hostapi::kDirtyCache);
  return c;
}

MemTag &MemObject::addTag(std::int32_t type, std::string name) {
  MemTag &tag = doc_->make<MemTag>(type, std::move(name));
  if (!tags_.empty())
    tags_.back()->next_ = &tag;
  tags_.push_back(&tag);
  touch(hostapi::kDirtyData);
  return tag;
}

MemTrack &MemObject::addTrack(std::int32_t level0, std::int32_t level1, std::string name) {
  // Enters the object in the list that executePasses walks. The test stands before the new track
  // is stored, so it judges the object as it was and one already animated is not listed again.
  if (!animated())
    doc_->animated_.push_back(this);
  MemTrack &track = doc_->make<MemTrack>(std::move(name));
  track.setDescId({level0, level1});
  // Enabled from the start, since applyTracks skips a track whose flag is absent or 0.
  track.setInt(hostapi::kTrackEnabled, 1);
  if (!tracks_.empty())
    tracks_.back()->next_ = &track;
  tracks_.push_back(&track);
  return track;
}

// Replaces any earlier guides, so references to those end here. The sizes are taken as given;
// validate() later compares points and roots with the counts.
MemHairGuides &MemObject::setHairGuides(std::int32_t count, std::int32_t segments,
                                        std::vector<Vector> points, std::vector<Vector> roots) {
  guides_ = std::make_unique<MemHairGuides>();
  guides_->count_ = count;
  guides_->segments_ = segments;
  guides_->points_ = std::move(points);
  guides_->roots_ = std::move(roots);
  return *guides_;
}

MemObject &MemObject::addPointSample(Time time, std::vector<Vector> points) {
  if (!animated())
    doc_->animated_.push_back(this);
  const double t = time.get();
  // Keeps the samples in time order, which the search in samplePoints needs; a sample at a time
  // already present goes after the earlier one.
  auto it = std::upper_bound(pointSamples_.begin(), pointSamples_.end(), t,
                             [](double s, const PointSample &p) { return s < p.time.get(); });
  pointSamples_.insert(it, PointSample{time, std::move(points)});
  touch(hostapi::kDirtyData);
  return *this;
}

namespace {

// A visibility held by a track: the nearest whole number, within int range.
std::int32_t wholeValue(double value) {
  // True for a NaN alone, the one value unequal to itself.
  if (!(value == value))
    return 0;
  // Halves round upwards: 2.5 gives 3 and -2.5 gives -2. The limits are tested before the cast,
  // because converting a double outside the int range is undefined.
  const double rounded = std::floor(value + 0.5);
  if (rounded >= 2147483647.0)
    return 2147483647;
  if (rounded <= -2147483648.0)
    return -2147483647 - 1;
  return static_cast<std::int32_t>(rounded);
}

// The points at `t`: linear between the two samples around it, as a track
// is between its keys.
void samplePoints(const std::vector<MemObject::PointSample> &samples, double t,
                  std::vector<Vector> &out) {
  // Without samples `out` is left untouched, so an object that is not point-animated keeps its
  // points.
  if (samples.empty())
    return;
  // Times outside the samples hold the first or last shape; nothing is extrapolated.
  if (t <= samples.front().time.get()) {
    out = samples.front().points;
    return;
  }
  if (t >= samples.back().time.get()) {
    out = samples.back().points;
    return;
  }
  auto it =
      std::upper_bound(samples.begin(), samples.end(), t,
                       [](double s, const MemObject::PointSample &p) { return s < p.time.get(); });
  // b is the first sample later than t and a the one before it. Both exist, because the two
  // returns above dealt with times at or beyond the ends.
  const MemObject::PointSample &b = *it;
  const MemObject::PointSample &a = *(it - 1);
  const double t0 = a.time.get(), t1 = b.time.get();
  // Shapes with different point counts cannot be blended: between a sample of 4 points at 1 s and
  // one of 8 at 2 s, the object has 4 points at 1 s exactly and 8 right after it.
  if (t1 <= t0 || t == t0 || a.points.size() != b.points.size()) {
    out = t == t0 ? a.points : b.points;
    return;
  }
  // With samples at 1 s and 3 s, t = 1.5 gives f = 0.25, a quarter of the way from p to q.
  const double f = (t - t0) / (t1 - t0);
  out.resize(a.points.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Vector &p = a.points[i], &q = b.points[i];
    out[i] = {p.x + (q.x - p.x) * f, p.y + (q.y - p.y) * f, p.z + (q.z - p.z) * f};
  }
}

} // namespace

// Writes straight into the placement, points and parameters instead of going through the setters,
// which is how the change counters stay still. Components without a track keep the value they had,
// and of two tracks on the same component the later in the list wins.
void MemObject::applyTracks(Time time) {
  const double seconds = time.get();
  // The placement before the tracks, compared at the end: the matrices go stale only when the
  // placement differs, so frames that move nothing keep them.
  const Vector pos = pos_, rot = rot_, scale = scale_;
  samplePoints(pointSamples_, seconds, points_);
  for (const MemTrack *track : tracks_) {
    const hostapi::Curve *curve = track->curve();
    std::int32_t on = 0;
    track->getInt(hostapi::kTrackEnabled, on);
    // A track counts when it has at least one key, is enabled and names a parameter.
    if (!curve || curve->keyCount() == 0 || on == 0 || track->descIdDepth() < 1)
      continue;
    const std::int32_t parameter = track->descId(0);
    // Visibility is named by one level and takes the value of the last key passed, because a blend
    // of two states would be no valid state.
    if (track->descIdDepth() == 1 && (parameter == hostapi::kObjEditorVisibility ||
                                      parameter == hostapi::kObjRenderVisibility)) {
      params_.set(parameter, wholeValue(track->curveData().heldValueAt(seconds)));
      continue;
    }
    // From here the first level picks the vector and the second its component, so a track with one
    // level has nothing to write to.
    if (track->descIdDepth() < 2)
      continue;
    Vector *target = nullptr;
    switch (track->descId(0)) {
    case hostapi::kDescPosition:
      target = &pos_;
      break;
    case hostapi::kDescRotation:
      target = &rot_;
      break;
    case hostapi::kDescScale:
      target = &scale_;
      break;
    default:
      continue;
    }
    const double value = track->curveData().valueAt(seconds);
    switch (track->descId(1)) {
    case hostapi::kDescX:
      target->x = value;
      break;
    case hostapi::kDescY:
      target->y = value;
      break;
    case hostapi::kDescZ:
      target->z = value;
      break;
    default:
      break;
    }
  }
  const auto same = [](const Vector &a, const Vector &b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  };
  // The change counters stay as they are: evaluating the document at a
  // time is no edit.
  if (!same(pos, pos_) || !same(rot, rot_) || !same(scale, scale_))
    ++doc_->matrixEpoch_;
}

bool MemSelection::getRange(std::int32_t segment, std::int32_t maxElements, std::int32_t &a,
                            std::int32_t &b) const {
  // Both ends are set even on failure, so they read as zero after a false answer.
  a = b = 0;
  if (segment < 0 || segment >= segmentCount() || maxElements <= 0)
    return false;
  const auto &r = ranges[static_cast<std::size_t>(segment)];
  a = r.first;
  b = r.second;
  // The range includes both ends: 5..20 with at most 4 elements becomes 5..8. The sum is made in
  // 64 bits because a start near the int limit would overflow.
  const std::int64_t last = static_cast<std::int64_t>(a) + maxElements - 1;
  if (b > last)
    b = static_cast<std::int32_t>(last);
  return true;
}

MemTag::MemTag(MemDocument &doc, std::int32_t type, std::string name)
    : MemNode(doc, type, std::move(name), doc.nextGuid()) {}

void MemTag::getUVW(std::int32_t polygon, UVWCorners &out) const {
  // A polygon outside the stored ones reads as default coordinates, not as an error.
  out = UVWCorners();
  if (polygon < 0 || polygon >= uvwCount())
    return;
  const UVWCorners32 &c = uvw_[static_cast<std::size_t>(polygon)];
  auto widen = [](const Vector32 &v) { return Vector{v.x, v.y, v.z}; };
  out.a = widen(c.a);
  out.b = widen(c.b);
  out.c = widen(c.c);
  out.d = widen(c.d);
}

// Gives what getUVW would for each polygon in turn; `out` must have room for `count` entries, and
// those out of range are filled with defaults.
void MemTag::getUVWs(std::int32_t first, std::int32_t count, UVWCorners *out) const {
  auto widen = [](const Vector32 &v) { return Vector{v.x, v.y, v.z}; };
  const std::int64_t have = uvwCount();
  for (std::int32_t i = 0; i < count; ++i) {
    // Added in 64 bits, so a large `first` cannot wrap to a negative index.
    const std::int64_t polygon = static_cast<std::int64_t>(first) + i;
    if (polygon < 0 || polygon >= have) {
      out[i] = UVWCorners();
      continue;
    }
    const UVWCorners32 &c = uvw_[static_cast<std::size_t>(polygon)];
    out[i] = {widen(c.a), widen(c.b), widen(c.c), widen(c.d)};
  }
}

MemTag &MemTag::setUVW(const std::vector<UVWCorners> &corners) {
  // Coordinates are stored in single precision, so a value such as 0.1 reads back as the nearest
  // float, not as the double that was set.
  auto narrow = [](const Vector &v) {
    return Vector32{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
  };
  uvw_.clear();
  uvw_.reserve(corners.size());
  for (const UVWCorners &c : corners)
    uvw_.push_back({narrow(c.a), narrow(c.b), narrow(c.c), narrow(c.d)});
  return *this;
}

const hostapi::Selection *MemTag::selection() const {
  // The selection member exists in every tag, but is offered for polygon selection tags alone.
  return type_ == hostapi::kTagPolygonSelection ? &selection_ : nullptr;
}

hostapi::Material *MemTag::material() const {
  return material_;
}

MemMaterial::MemMaterial(MemDocument &doc, std::int32_t type, std::string name)
    : MemNode(doc, type, std::move(name), doc.nextGuid()) {}

bool MemMaterial::channelEnabled(std::int32_t channel) const {
  // Channels are bits 0 to 63 of one word. The shift binds tighter than the &, so this tests the
  // bit of that number; any other channel reads as off.
  return channel >= 0 && channel < 64 && (channels_ >> channel & 1u) != 0;
}

MemMaterial &MemMaterial::setChannel(std::int32_t channel, bool enabled) {
  if (channel >= 0 && channel < 64) {
    // The one must be 64 bits wide, since a plain int cannot be shifted as far as channel 63.
    const std::uint64_t bit = std::uint64_t{1} << channel;
    channels_ = enabled ? channels_ | bit : channels_ & ~bit;
    touch(hostapi::kDirtyData);
  }
  return *this;
}

bool MemMaterial::dataVector(std::int32_t id, Vector &out) const {
  auto it = data_.find(id);
  // `out` is written in both cases: a missing id gives a zero vector and false.
  out = it == data_.end() ? Vector{} : it->second;
  return it != data_.end();
}

MemShader &MemMaterial::addShader(std::int32_t type, std::string name) {
  MemShader &shader = doc_->make<MemShader>(type, std::move(name));
  if (!shaders_.empty())
    shaders_.back()->next_ = &shader;
  shaders_.push_back(&shader);
  touch(hostapi::kDirtyData);
  return shader;
}

Time MemCurve::keyTime(std::int32_t index) const {
  if (index < 0 || index >= keyCount())
    return Time();
  return keys_[static_cast<std::size_t>(index)].time;
}

// keys_ and seconds_ run in parallel, the second holding the bare times for fast searching, so
// each change must touch both at the same index. A key at a time already present goes after the
// earlier ones.
void MemCurve::insert(Time time, double value) {
  const double t = time.get();
  const auto at = std::upper_bound(seconds_.begin(), seconds_.end(), t) - seconds_.begin();
  keys_.insert(keys_.begin() + at, Key{time, value});
  seconds_.insert(seconds_.begin() + at, t);
}

void MemCurve::clear() {
  keys_.clear();
  seconds_.clear();
}

// Counts the keys at or before t: keys at 0, 1 and 2 s give 2 for t = 1.5. The cursor remembers
// the last answer, because playback usually asks for rising times.
std::size_t MemCurve::keysUpTo(double t) const {
  if (!(t == t))
    return 0; // not a number: before the first key
  const std::size_t n = seconds_.size();
  // The cursor is a mere hint, checked against the times before use. Relaxed order is therefore
  // enough: a value left by another thread, or from before clear(), can cost a search but not
  // change the answer.
  std::size_t i = cursor_.load(std::memory_order_relaxed);
  // The hint is unusable when it lies past the end or when the key before it is already later than
  // t, which means that time went backwards.
  if (i > n || (i > 0 && !(seconds_[i - 1] <= t))) {
    i = static_cast<std::size_t>(std::upper_bound(seconds_.begin(), seconds_.end(), t) -
                                 seconds_.begin());
  } else {
    // Forwards from the answer before: a few steps, then a search of the rest.
    const std::size_t steps = std::min(n, i + 4);
    while (i < steps && seconds_[i] <= t)
      ++i;
    // All the steps were used and the next key still is not later than t, so a binary search
    // covers the rest. With 10 keys and a hint of 2, the loop tries indices 2 to 5 and the search
    // starts at 6.
    if (i == steps && i < n && seconds_[i] <= t)
      i = static_cast<std::size_t>(std::upper_bound(seconds_.begin() + i, seconds_.end(), t) -
                                   seconds_.begin());
  }
  cursor_.store(i, std::memory_order_relaxed);
  return i;
}

double MemCurve::valueAt(double t) const {
  if (keys_.empty())
    return 0;
  // Written as a negation so that a NaN also ends here, with the first key's value.
  if (!(t > seconds_.front()))
    return keys_.front().value;
  if (t >= seconds_.back())
    return keys_.back().value;
  // t now lies strictly after the first key and before the last, so i is at least 1 and below the
  // key count, and both keys exist.
  const std::size_t i = keysUpTo(t);
  const Key &k1 = keys_[i];
  const Key &k0 = keys_[i - 1];
  const double t0 = seconds_[i - 1], t1 = seconds_[i];
  if (t1 <= t0)
    return k1.value;
  // With keys 10 at 0 s and 20 at 2 s, t = 0.5 gives 10 + 10 * 0.25 = 12.5.
  return k0.value + (k1.value - k0.value) * ((t - t0) / (t1 - t0));
}

double MemCurve::heldValueAt(double t) const {
  if (keys_.empty())
    return 0;
  // The key at i - 1 is the last one reached: with 1 at 0 s and 0 at 2 s, the value is 1 at 1.9 s
  // and 0 from 2 s on. Before the first key, the first value holds.
  const std::size_t i = keysUpTo(t);
  return i == 0 ? keys_.front().value : keys_[i - 1].value;
}

MemTrack::MemTrack(MemDocument &doc, std::string name)
    : MemNode(doc, kNodeTrack, std::move(name), doc.nextGuid()) {}

std::int32_t MemTrack::descId(std::int32_t level) const {
  if (level < 0 || level >= descIdDepth())
    return 0;
  return desc_[static_cast<std::size_t>(level)];
}

double MemTrack::getValue(const hostapi::Document *, Time time) const {
  // The document is not consulted; a track without a curve reads as 0.
  return hasCurve_ ? curve_.valueAt(time.get()) : 0.0;
}

MemTrack &MemTrack::addKey(Time time, double value) {
  // The curve object is there from the start; this flag is what makes it count for getValue.
  hasCurve_ = true;
  curve_.insert(time, value);
  return *this;
}

// ---------------------------------------------------------------- document

MemDocument::MemDocument() : MemNode(*this, kNodeDocument, std::string(), 0) {}

MemDocument::~MemDocument() = default;

bool MemDocument::getFloat(std::int32_t id, double &out) const {
  // Time, start time, frame rate, folder and file name are fields of the document. The overrides
  // answer those ids first and leave the others to the parameter store.
  if (id == hostapi::kDocTime) {
    out = time_.get();
    return true;
  }
  if (id == hostapi::kDocStartTime) {
    out = minTime_.get();
    return true;
  }
  return MemNode::getFloat(id, out);
}

bool MemDocument::getFilename(std::int32_t id, hostapi::Filename &out) const {
  if (id == hostapi::kDocFolder) {
    out = getFolder();
    return true;
  }
  if (id == hostapi::kDocFileName) {
    out = getFileName();
    return true;
  }
  return MemNode::getFilename(id, out);
}

// Evaluates tracks and point samples at the document's current time, so the time must be set
// first. Objects that are not animated are not visited.
void MemDocument::executePasses() {
  for (MemObject *object : animated_)
    object->applyTracks(time_);
}

// Brings one object's matrices up to the current epoch, with any stale ancestors first. The mutex
// lets several threads read matrices at once while a single one computes.
void MemDocument::keepMatrices(const MemObject &object) const {
  const std::lock_guard<std::mutex> lock(matrixMutex_);
  const std::uint64_t epoch = matrixEpoch_;
  const auto current = [epoch](const MemObject *o) {
    return o->keptEpoch_.load(std::memory_order_relaxed) == epoch;
  };
  const auto keep = [epoch](const MemObject &o) {
    // The order is fixed: the parent's world matrix must already be current, and the epoch is
    // stored last, because readers without the lock take it as the sign that both matrices are
    // complete.
    o.ml_ = o.placement();
    o.mg_ = o.parent_ ? hostmath::multiply(o.parent_->mg_, o.ml_) : o.ml_;
    o.keptEpoch_.store(epoch, std::memory_order_release);
  };
  if (current(&object))
    return; // kept by another reader meanwhile
  if (object.parent_ && !current(object.parent_)) {
    // The stale parents, from the top down; a walk of the tree from the top
    // finds its parents current and never comes here.
    std::vector<const MemObject *> stale;
    // The climb can stop at the first current ancestor, since that one was itself kept on top of
    // current parents. For a stale chain A, B, C with C asked for, the list is B, A.
    for (const MemObject *o = object.parent_; o && !current(o); o = o->parent_)
      stale.push_back(o);
    // Walked backwards, so that each parent is computed before the child that multiplies by it.
    for (auto it = stale.rbegin(); it != stale.rend(); ++it)
      keep(**it);
  }
  keep(object);
}

bool MemDocument::getInt(std::int32_t id, std::int32_t &out) const {
  if (id == hostapi::kDocFrameRate) {
    out = fps_;
    return true;
  }
  return MemNode::getInt(id, out);
}

MemObject &MemDocument::addObject(std::int32_t type, std::string name, MemObject *parent) {
  if (parent)
    return parent->addChild(type, std::move(name));
  MemObject &object = make<MemObject>(type, std::move(name));
  if (!objects_.empty())
    objects_.back()->next_ = &object;
  objects_.push_back(&object);
  return object;
}

// Puts one new object above all the top-level ones. Their order does not change, so the sibling
// links still hold; their parent does, which alters world matrices and calls for a new epoch.
MemObject &MemDocument::wrapObjects(std::int32_t type, std::string name) {
  MemObject &frame = make<MemObject>(type, std::move(name));
  frame.children_ = std::move(objects_);
  for (MemObject *child : frame.children_)
    child->parent_ = &frame;
  objects_.assign(1, &frame);
  ++matrixEpoch_;
  return frame;
}

MemMaterial &MemDocument::addMaterial(std::int32_t type, std::string name) {
  MemMaterial &material = make<MemMaterial>(type, std::move(name));
  if (!materials_.empty())
    materials_.back()->next_ = &material;
  materials_.push_back(&material);
  return material;
}

MemLayer &MemDocument::addLayer(std::string name) {
  MemLayer &layer = make<MemLayer>(kNodeLayer, std::move(name));
  if (!layers_.empty())
    layers_.back()->next_ = &layer;
  layers_.push_back(&layer);
  return layer;
}

// ---------------------------------------------------------------- validation

namespace {

// Checks a whole document in one walk and collects errors instead of stopping at the first. Paths
// such as /objects/0/tags/1 lead to the faulty item. Layers and materials are put into sets up
// front, so membership tests during the walk need no search of the lists.
class Validator {
public:
  explicit Validator(const MemDocument &doc) : doc_(doc) {
    for (const MemLayer *l : doc.layers())
      layers_.insert(l);
    for (const MemMaterial *m : doc.materials())
      materials_.insert(m);
  }

  std::vector<ValidationError> run() {
    // The order decides which of two nodes with the same guid is reported: the one met later,
    // naming the earlier one.
    for (std::size_t i = 0; i < doc_.materials().size(); ++i)
      material(*doc_.materials()[i], "/materials/" + std::to_string(i));
    for (std::size_t i = 0; i < doc_.layers().size(); ++i)
      node(*doc_.layers()[i], "/layers/" + std::to_string(i));
    objectTree();
    for (std::size_t i = 0; i < doc_.getSelection().size(); ++i)
      if (!doc_.owns(doc_.getSelection()[i]))
        error("/selection/" + std::to_string(i), "the selected node is not in this document");
    return std::move(errors_);
  }

private:
  void error(std::string path, std::string message) {
    errors_.push_back({std::move(path), std::move(message)});
  }

  // Guid and links of any node.
  template <class N> void node(const N &n, const std::string &path) {
    // emplace leaves an existing entry alone, so a third node with the same guid is also told the
    // path of the first.
    if (!guids_.emplace(n.guid(), path).second)
      error(path, "guid " + std::to_string(n.guid()) + " is also used by " + guids_[n.guid()]);
    for (const auto &[id, value] : n.params().all())
      if (const Link *link = std::get_if<Link>(&value);
          link && link->target && !doc_.owns(link->target))
        error(path + "/params/" + std::to_string(id),
              "the link points at a node that is not in this document");
  }

  void material(const MemMaterial &m, const std::string &path) {
    node(m, path);
    struct Item {
      const MemShader *shader;
      std::string path;
      int depth;
    };
    // A stack of its own instead of recursion, so the depth of the data does not use up the call
    // stack. Children are pushed last to first and so come off in their own order.
    std::vector<Item> stack;
    for (std::size_t i = m.shaders().size(); i-- > 0;)
      stack.push_back({m.shaders()[i], path + "/shaders/" + std::to_string(i), 1});
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      // Top shaders have depth 1. One beyond the limit is reported and its children are left out.
      if (item.depth > kMaxTreeDepth) {
        error(item.path, "shaders nest deeper than " + std::to_string(kMaxTreeDepth) + " levels");
        continue;
      }
      node(*item.shader, item.path);
      const auto &kids = item.shader->children();
      for (std::size_t i = kids.size(); i-- > 0;)
        stack.push_back({kids[i], item.path + "/children/" + std::to_string(i), item.depth + 1});
    }
  }

  void objectTree() {
    struct Item {
      const MemObject *object;
      std::string path;
      int depth;
    };
    // The same walk for objects. The caches are pushed after the children and so come off before
    // them: deform cache, then cache, then children, each one level deeper than its owner.
    std::vector<Item> stack;
    const auto &top = doc_.objects();
    for (std::size_t i = top.size(); i-- > 0;)
      stack.push_back({top[i], "/objects/" + std::to_string(i), 1});
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      if (item.depth > kMaxTreeDepth) {
        error(item.path, "the object tree (caches included) is deeper than " +
                             std::to_string(kMaxTreeDepth) + " levels");
        continue;
      }
      object(*item.object, item.path);
      const MemObject &o = *item.object;
      const auto &kids = o.children();
      for (std::size_t i = kids.size(); i-- > 0;)
        stack.push_back({kids[i], item.path + "/children/" + std::to_string(i), item.depth + 1});
      if (o.cache())
        stack.push_back({o.cache(), item.path + "/cache", item.depth + 1});
      if (o.deformCache())
        stack.push_back({o.deformCache(), item.path + "/deform_cache", item.depth + 1});
    }
  }

  void object(const MemObject &o, const std::string &path) {
    node(o, path);
    const auto &points = o.pointData();
    const auto &polygons = o.polygonData();
    constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
    if (points.size() > kMax)
      error(path + "/points", "more than 2147483647 points");
    if (polygons.size() > kMax)
      error(path + "/polygons", "more than 2147483647 polygons");

    const std::int64_t n = static_cast<std::int64_t>(points.size());
    // A broken mesh may hold very many bad polygons, so one error describes the first and counts
    // the rest: 1000 bad ones give a single line ending in "(999 more polygons like it)".
    std::size_t bad = 0, first = 0;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
      const Polygon &p = polygons[i];
      if (p.a < 0 || p.a >= n || p.b < 0 || p.b >= n || p.c < 0 || p.c >= n || p.d < 0 ||
          p.d >= n) {
        if (bad++ == 0)
          first = i;
      }
    }
    if (bad) {
      const Polygon &p = polygons[first];
      std::ostringstream msg;
      msg << "corner indices " << p.a << ", " << p.b << ", " << p.c << ", " << p.d
          << " are not all inside the " << n << " points";
      if (bad > 1)
        msg << " (" << bad - 1 << " more polygons like it)";
      error(path + "/polygons/" + std::to_string(first), msg.str());
    }
    if (o.hasCornerNormals()) {
      // Corner normals come four to a polygon, so 6 polygons need 24.
      const std::size_t have = o.cornerNormalData().size();
      if (have != polygons.size() * 4)
        error(path + "/normals", "holds " + std::to_string(have) + " normals; " +
                                     std::to_string(polygons.size()) + " polygons need " +
                                     std::to_string(polygons.size() * 4));
    }
    const auto &samples = o.pointSamples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::string at = path + "/point_samples/" + std::to_string(i);
      if (!std::isfinite(samples[i].time.get()))
        error(at + "/time", "the sample time is not a finite number");
      // A sample replaces the whole point list when it is applied, and the polygons index into
      // that list, so its count must match the object's.
      if (samples[i].points.size() != points.size())
        error(at + "/points", "holds " + std::to_string(samples[i].points.size()) +
                                  " points; the object has " + std::to_string(points.size()));
    }
    if (o.layer() && !layers_.count(o.layer()))
      error(path + "/layer", "the layer is not a layer of this document");
    if (const MemHairGuides *g = o.hairGuides()) {
      // Tested before the casts below, where a negative count would turn into a huge unsigned
      // number.
      if (g->count_ < 0 || g->segments_ < 0)
        error(path + "/hair", "negative guide or segment count");
      else {
        const std::size_t want =
            static_cast<std::size_t>(g->count_) * static_cast<std::size_t>(g->vertexCount());
        if (g->points_.size() != want)
          error(path + "/hair/points", "holds " + std::to_string(g->points_.size()) + " points; " +
                                           std::to_string(g->count_) + " guides of " +
                                           std::to_string(g->segments_) + " segments need " +
                                           std::to_string(want));
        if (g->roots_.size() != static_cast<std::size_t>(g->count_))
          error(path + "/hair/roots", "holds " + std::to_string(g->roots_.size()) +
                                          " root coordinates for " + std::to_string(g->count_) +
                                          " guides");
      }
    }
    for (std::size_t i = 0; i < o.tags().size(); ++i)
      tag(*o.tags()[i], polygons.size(), path + "/tags/" + std::to_string(i));
    for (std::size_t i = 0; i < o.tracks().size(); ++i)
      track(*o.tracks()[i], path + "/tracks/" + std::to_string(i));
  }

  void tag(const MemTag &t, std::size_t polygons, const std::string &path) {
    node(t, path);
    // The polygon count comes from the object that carries the tag, as the tag alone cannot tell
    // how many entries it should hold.
    if (t.getType() == hostapi::kTagUVW) {
      const std::size_t have = t.uvwData().size();
      if (have != polygons)
        error(path + "/uvw", "holds coordinates for " + std::to_string(have) +
                                 " polygons; the object has " + std::to_string(polygons));
    }
    const auto &ranges = t.selectionData().ranges;
    // Both ends are included, so 3..3 is a valid range of one element, while 5..2 and -1..4 are
    // reported.
    for (std::size_t i = 0; i < ranges.size(); ++i)
      if (ranges[i].first < 0 || ranges[i].first > ranges[i].second)
        error(path + "/ranges/" + std::to_string(i), "range " + std::to_string(ranges[i].first) +
                                                         ".." + std::to_string(ranges[i].second) +
                                                         " is not an ascending range from 0 up");
    if (t.materialData() && !materials_.count(t.materialData()))
      error(path + "/material", "the material is not a material of this document");
  }

  void track(const MemTrack &t, const std::string &path) {
    node(t, path);
    if (t.descIdDepth() < 1)
      error(path + "/desc", "the description id has no level");
    const auto &keys = t.curveData().keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const double s = keys[i].time.get();
      // Comes before the order test, since a comparison with a NaN is false and would let the key
      // pass. Keys at equal times are accepted.
      if (!std::isfinite(s))
        error(path + "/keys/" + std::to_string(i), "the key time is not a finite number");
      else if (i > 0 && s < keys[i - 1].time.get())
        error(path + "/keys/" + std::to_string(i), "keys are not in time order");
    }
  }

  const MemDocument &doc_;
  std::unordered_set<const hostapi::Node *> layers_;
  std::unordered_set<const hostapi::Node *> materials_;
  std::unordered_map<std::uint64_t, std::string> guids_;
  std::vector<ValidationError> errors_;
};

} // namespace

std::vector<ValidationError> MemDocument::validate() const {
  return Validator(*this).run();
}

std::string formatErrors(const std::vector<ValidationError> &errors) {
  std::string out;
  // One line per error; an empty path stands for the document itself and prints as "/".
  for (const auto &e : errors)
    out += (e.path.empty() ? std::string("/") : e.path) + ": " + e.message + "\n";
  return out;
}

// ---------------------------------------------------------------- host services

bool MemHairLibrary::lock(hostapi::Object *object, hostapi::Document *, std::int32_t, std::int32_t,
                          std::int32_t) {
  // Counts each call, including one refused for a null object; the lock held on an object is
  // counted apart and may nest.
  ++locks_;
  if (!object)
    return false;
  ++held_[object];
  return true;
}

void MemHairLibrary::unlock(hostapi::Object *object) {
  ++unlocks_;
  auto it = held_.find(object);
  // The count does not go below zero; an unlock without a lock is noted in unmatched_, which makes
  // balanced() false for good.
  if (it == held_.end() || it->second == 0)
    ++unmatched_;
  else
    --it->second;
}

const hostapi::HairGuides *MemHairLibrary::getGuides(hostapi::Object *object, std::int32_t,
                                                     std::int32_t, std::int32_t, void *, void *) {
  auto it = held_.find(object);
  // A request without a lock is counted but still answered, so a plugin's slip shows in the
  // figures without changing what it gets.
  if (it == held_.end() || it->second == 0)
    ++unlockedRequests_;
  auto *m = dynamic_cast<MemObject *>(object);
  return m ? m->hairGuides() : nullptr;
}

bool MemHairLibrary::balanced() const {
  if (unmatched_ != 0)
    return false;
  // Entries stay in the map after their last unlock, so balance means that each count is zero, not
  // that the map is empty.
  return std::all_of(held_.begin(), held_.end(), [](const auto &h) { return h.second == 0; });
}

MemHost::~MemHost() {
  releaseCommands();
  releaseMessages();
}

void MemHost::consolePrint(const std::string &text) {
  // Recorded before the callback, so the callback finds the line already in the list.
  console_.push_back(text);
  if (onConsole)
    onConsole(text);
}

void MemHost::statusSetText(const std::string &text) {
  statusText_ = text;
  if (onStatusText)
    onStatusText(text);
}

void MemHost::statusSetBar(double percent) {
  if (onStatusBar)
    onStatusBar(percent);
}

void MemHost::statusClear() {
  statusText_.clear();
  ++statusClears_;
  if (onStatusClear)
    onStatusClear();
}

bool MemHost::saveFileSelect(hostapi::Filename &name, const std::string &title,
                             const std::string &forcedSuffix) {
  // The request is recorded even when no answer is set and the dialog counts as cancelled.
  saveRequests_.push_back({title, forcedSuffix, name.path()});
  if (!saveAnswer_)
    return false;
  // Like a save dialog with a forced suffix: the suffix is added when the
  // chosen name lacks it. A folder or a device that was named is taken as
  // it is, so that writing to it fails rather than making a new file beside
  // it.
  std::string path = *saveAnswer_;
  const std::string ending = forcedSuffix.empty() ? std::string() : "." + forcedSuffix;
  struct stat st {};
  const bool notAFile = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  // With the suffix "vdx", "scene" becomes "scene.vdx" and "scene.vdx" stays. "-", an empty path
  // and one ending in a slash are left alone too.
  if (path != "-" && !path.empty() && path.back() != '/' && !notAFile && !ending.empty() &&
      (path.size() < ending.size() ||
       path.compare(path.size() - ending.size(), ending.size(), ending) != 0))
    path += ending;
  name = hostapi::Filename(path);
  return true;
}

hostapi::Icon *MemHost::loadIcon(const hostapi::Filename &file, double pixelRatio) {
  struct stat st {};
  // A missing file still yields an icon, with `found` false, so the lack can be read later from
  // the registered command.
  const bool found = ::stat(file.path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  icons_.push_back(std::make_unique<MemIcon>(MemIcon{file.path(), pixelRatio, found}));
  iconFiles_.push_back(file.path());
  // The icon is opaque to its users; it is only ever handed back to us.
  return reinterpret_cast<hostapi::Icon *>(icons_.back().get());
}

bool MemHost::registerCommand(std::int32_t id, const std::string &name, std::int32_t info,
                              hostapi::Icon *icon, const std::string &help,
                              hostapi::CommandData *command) {
  RegisteredCommand r;
  r.id = id;
  r.name = name;
  r.info = info;
  r.help = help;
  r.command = command;
  // The handle is compared by address with the icons loaded here; one from elsewhere, or null,
  // leaves the icon fields at their defaults.
  for (const auto &i : icons_)
    if (reinterpret_cast<hostapi::Icon *>(i.get()) == icon) {
      r.iconFile = i->file;
      r.iconFound = i->found;
    }
  // An id belongs to the first command accepted with it. A refused registration is recorded all
  // the same, so that releaseCommands also deletes its object.
  r.accepted = command != nullptr &&
               std::none_of(commands_.begin(), commands_.end(),
                            [id](const RegisteredCommand &c) { return c.accepted && c.id == id; });
  commands_.push_back(std::move(r));
  return commands_.back().accepted;
}

void MemHost::commandEnded(hostapi::CommandOutcome outcome, const std::string &reason) {
  outcomes_.emplace_back(outcome, reason);
}

bool MemHost::exportFrameTime(Time &time) {
  if (!exportFrameTime_)
    return false;
  time = *exportFrameTime_;
  return true;
}

bool MemHost::testBreak() {
  ++breakTests_;
  return false;
}

void MemHost::parallelFor(std::size_t count, const hostapi::ParallelBody &body) {
  ++parallelCalls_;
  // A single item runs on the calling thread, without the pool. In either case the call returns
  // once all items are done.
  if (count == 1) {
    body(0);
    return;
  }
  tbb::parallel_for(std::size_t{0}, count, [&body](std::size_t i) { body(i); });
}

namespace {

// Work begun on the pool, waited for at the latest when it goes.
class PoolWork final : public hostapi::ParallelWork {
public:
  // The tasks refer to this object and its copy of the body, so it must stay in place until they
  // end; the destructor therefore waits.
  PoolWork(std::size_t count, hostapi::ParallelBody body) : body_(std::move(body)) {
    for (std::size_t i = 0; i < count; ++i)
      group_.run([this, i] { body_(i); });
  }
  ~PoolWork() noexcept override { wait(); }
  void wait() override {
    // Allows wait() to be called by hand and again by the destructor without a second wait on the
    // group.
    if (!waited_)
      group_.wait();
    waited_ = true;
  }

private:
  hostapi::ParallelBody body_;
  tbb::task_group group_;
  bool waited_ = false;
};

} // namespace

std::unique_ptr<hostapi::ParallelWork> MemHost::parallelBegin(std::size_t count,
                                                              hostapi::ParallelBody body) {
  // Returns while the work may still be running; dropping the returned object waits for it.
  ++parallelCalls_;
  return std::make_unique<PoolWork>(count, std::move(body));
}

void MemHost::temporaryFile(const std::string &path) {
  temporaryFile_ = path;
}

hostapi::CommandData *MemHost::command(std::int32_t id) const {
  for (const auto &c : commands_)
    if (c.accepted && c.id == id)
      return c.command;
  return nullptr;
}

std::uint64_t MemDocument::highestGuid() const {
  // Starts from the document's own guid, so a document without nodes still gives an answer.
  std::uint64_t highest = guid();
  for (const auto &node : arena_)
    highest = std::max(highest, node->guid());
  return highest;
}

bool MemHost::registerMessage(std::int32_t id, const std::string &name,
                              hostapi::MessageData *data) {
  // The same rule as for commands: a null listener or an id already accepted is refused, yet
  // recorded.
  const bool accepted = data != nullptr && std::none_of(messages_.begin(), messages_.end(),
                                                        [id](const RegisteredMessage &m) {
                                                          return m.accepted && m.id == id;
                                                        });
  messages_.push_back({id, name, data, accepted});
  return accepted;
}

int MemHost::sendCoreMessage(std::int32_t message) {
  int delivered = 0;
  // A listener may register others while it runs; those hear the next one.
  const std::size_t count = messages_.size();
  // Goes by index up to the count taken before, because a listener that registers another may make
  // the vector move its elements.
  for (std::size_t i = 0; i < count; ++i)
    if (messages_[i].accepted && messages_[i].data) {
      messages_[i].data->coreMessage(message);
      ++delivered;
    }
  return delivered;
}

// Deletes each listener once, even if it was registered several times. The list is emptied before
// the deletes, so a destructor that sends a message reaches no half-deleted listener.
void MemHost::releaseMessages() {
  std::vector<hostapi::MessageData *> owned;
  for (auto &m : messages_) {
    if (m.data && std::find(owned.begin(), owned.end(), m.data) == owned.end())
      owned.push_back(m.data);
    m.data = nullptr;
  }
  messages_.clear();
  for (hostapi::MessageData *data : owned)
    delete data;
}

void MemHost::releaseCommands() {
  // One command may have been handed over more than once.
  std::vector<hostapi::CommandData *> owned;
  // Unlike the messages, the command records stay, with null pointers: names and ids can still be
  // read, command() answers null, and a second release finds nothing to delete.
  for (auto &c : commands_) {
    if (c.command && std::find(owned.begin(), owned.end(), c.command) == owned.end())
      owned.push_back(c.command);
    c.command = nullptr;
  }
  for (hostapi::CommandData *command : owned)
    delete command;
}

} // namespace memhost

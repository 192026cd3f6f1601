// The in-memory host: a document held entirely in memory that implements the
// host interface, for our own host program and for tests. Documents are built
// with the construction API below (or loaded from JSON, memhost_json.h).
//
// Ownership: a MemDocument owns every node made through it (objects, caches,
// tags, tracks, materials, shaders, layers); nodes never move, so references
// and pointers to them stay valid for the document's life. Bulk data (points,
// polygons, per-corner normals, UVW corners, hair points) is held in flat
// vectors, one per object or tag, with no per-polygon allocation.
#pragma once

#include "host_ids.h"
#include "hostapi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace memhost {

using hostapi::Matrix;
using hostapi::Polygon;
using hostapi::Time;
using hostapi::UVWCorners;
using hostapi::Vector;
using hostapi::Vector32;

// Node types of this host for nodes the translators never ask the type of.
constexpr std::int32_t kNodeLayer = 100;
constexpr std::int32_t kNodeTrack = 101;
constexpr std::int32_t kNodeDocument = 102;
constexpr std::int32_t kDefaultRotationOrder = hostapi::kRotationOrderHPB;
// Frames per second of a document that names none.
constexpr std::int32_t kDefaultFrameRate = 30;

// Trees deeper than this (objects, caches and shaders counted) are refused.
constexpr int kMaxTreeDepth = 256;

// ---------------------------------------------------------------- parameters

class MemDocument;

class MemGradient final : public hostapi::Gradient {
public:
  struct Knot {
    Vector color;
    double position = 0;
  };
  MemGradient() = default;
  explicit MemGradient(std::vector<Knot> knots) : knots_(std::move(knots)) {}
  std::int32_t knotCount() const override { return static_cast<std::int32_t>(knots_.size()); }
  Vector knotColor(std::int32_t index) const override;
  std::vector<Knot> &knots() { return knots_; }
  const std::vector<Knot> &knots() const { return knots_; }

private:
  std::vector<Knot> knots_;
};

struct Link {
  const hostapi::Node *target = nullptr; // null: an empty link
};

// A parameter value. Ints also read as floats; nothing else converts.
using ParamValue = std::variant<std::int32_t, double, Vector, hostapi::String, hostapi::Filename,
                                Link, std::shared_ptr<MemGradient>>;

class ParamStore {
public:
  void set(std::int32_t id, ParamValue value);
  bool erase(std::int32_t id);
  const ParamValue *find(std::int32_t id) const;
  const std::vector<std::pair<std::int32_t, ParamValue>> &all() const { return values_; }

private:
  std::vector<std::pair<std::int32_t, ParamValue>> values_; // sorted by id
};

// ---------------------------------------------------------------- node base

// The part of every node that is the same for all kinds: type, name, guid
// and parameters. Setters return the concrete node so calls chain.
template <class Derived, class Base> class MemNode : public Base {
public:
  std::int32_t getType() const override { return type_; }
  hostapi::String getName() const override { return hostapi::String(name_); }
  std::uint64_t guid() const override { return guid_; }
  std::uint32_t getDirty(std::uint32_t flags) const override {
    std::uint32_t sum = 0;
    for (int kind = 0; kind < kDirtyKinds; ++kind)
      if (flags & (1u << kind))
        sum += dirty_[kind];
    return sum;
  }

  bool getInt(std::int32_t id, std::int32_t &out) const override;
  bool getFloat(std::int32_t id, double &out) const override;
  bool getVector(std::int32_t id, Vector &out) const override;
  bool getString(std::int32_t id, hostapi::String &out) const override;
  bool getFilename(std::int32_t id, hostapi::Filename &out) const override;
  bool getLink(std::int32_t id, const hostapi::Document *doc, hostapi::Node *&out) const override;
  bool getGradient(std::int32_t id, const hostapi::Gradient *&out) const override;

  hostapi::Object *toObject() override { return nullptr; }
  hostapi::Tag *toTag() override { return nullptr; }
  hostapi::Material *toMaterial() override { return nullptr; }
  hostapi::Track *toTrack() override { return nullptr; }

  // Construction.
  Derived &setName(std::string name) {
    name_ = std::move(name);
    touch(hostapi::kDirtyData);
    return self();
  }
  Derived &setGuid(std::uint64_t guid) {
    guid_ = guid;
    return self();
  }
  Derived &setInt(std::int32_t id, std::int32_t v) {
    params_.set(id, v);
    // Showing or hiding an object changes what is seen of it, not its data.
    if (id != hostapi::kObjEditorVisibility && id != hostapi::kObjRenderVisibility)
      touch(hostapi::kDirtyData);
    return self();
  }
  Derived &setFloat(std::int32_t id, double v) {
    params_.set(id, v);
    touch(hostapi::kDirtyData);
    return self();
  }
  Derived &setVector(std::int32_t id, Vector v) {
    params_.set(id, v);
    touch(hostapi::kDirtyData);
    return self();
  }
  Derived &setString(std::int32_t id, std::string v) {
    touch(hostapi::kDirtyData);
    if (id == hostapi::kNodeName)
      name_ = std::move(v);
    else
      params_.set(id, hostapi::String(std::move(v)));
    return self();
  }
  Derived &setFilename(std::int32_t id, std::string path) {
    params_.set(id, hostapi::Filename(std::move(path)));
    touch(hostapi::kDirtyData);
    return self();
  }
  // A link to another node of the same document; null sets an empty link.
  Derived &setLink(std::int32_t id, const hostapi::Node *target) {
    params_.set(id, Link{target});
    touch(hostapi::kDirtyData);
    return self();
  }
  MemGradient &setGradient(std::int32_t id, std::vector<MemGradient::Knot> knots = {}) {
    touch(hostapi::kDirtyData);
    auto g = std::make_shared<MemGradient>(std::move(knots));
    MemGradient &ref = *g;
    params_.set(id, std::move(g));
    return ref;
  }
  Derived &removeParam(std::int32_t id) {
    params_.erase(id);
    touch(hostapi::kDirtyData);
    return self();
  }

  const std::string &name() const { return name_; }
  const ParamStore &params() const { return params_; }
  MemDocument &document() const { return *doc_; }

  // Change counters. The setters count their own changes; whoever changes a
  // node through its data accessors (pointData(), ...) counts with touch().
  static constexpr int kDirtyKinds = 3;
  Derived &touch(std::uint32_t flags) {
    for (int kind = 0; kind < kDirtyKinds; ++kind)
      if (flags & (1u << kind))
        ++dirty_[kind];
    return self();
  }
  // The counters as they stand, one per kind (data, matrix, cache).
  std::uint32_t dirtyCounter(int kind) const { return dirty_[kind]; }
  void setDirtyCounter(int kind, std::uint32_t value) { dirty_[kind] = value; }

protected:
  MemNode(MemDocument &doc, std::int32_t type, std::string name, std::uint64_t guid)
      : doc_(&doc), type_(type), name_(std::move(name)), guid_(guid) {}
  Derived &self() { return static_cast<Derived &>(*this); }

  MemDocument *doc_;
  std::int32_t type_;
  std::string name_;
  std::uint64_t guid_;
  ParamStore params_;
  std::uint32_t dirty_[kDirtyKinds] = {0, 0, 0};
};

class MemObject;
class MemTag;
class MemMaterial;
class MemTrack;

// Layers and shaders: plain nodes. Shaders nest (down() is the first child).
class MemPlainNode final : public MemNode<MemPlainNode, hostapi::Node> {
public:
  MemPlainNode(MemDocument &doc, std::int32_t type, std::string name);
  hostapi::Node *next() const override { return next_; }
  hostapi::Node *down() const override { return children_.empty() ? nullptr : children_[0]; }

  // A nested shader (or any plain child node).
  MemPlainNode &addChild(std::int32_t type, std::string name = {});
  const std::vector<MemPlainNode *> &children() const { return children_; }

private:
  friend class MemDocument;
  friend class MemMaterial;
  MemPlainNode *next_ = nullptr;
  std::vector<MemPlainNode *> children_;
};
using MemShader = MemPlainNode;
using MemLayer = MemPlainNode;

// ---------------------------------------------------------------- objects

class MemCornerNormals final : public hostapi::CornerNormals {
public:
  MemCornerNormals(const Vector32 *data, std::int32_t count) : data_(data), count_(count) {}
  const Vector32 *data() const override { return data_; }
  std::int32_t count() const override { return count_; }

private:
  const Vector32 *data_;
  std::int32_t count_;
};

class MemHairGuides final : public hostapi::HairGuides {
public:
  std::int32_t count() const override { return count_; }
  std::int32_t segmentCount() const override { return segments_; }
  const Vector *points() const override { return points_.data(); }
  Vector rootCoordinate(std::int32_t hair) const override;

  // Points per hair: segments + 1, or 0 for 0 segments.
  std::int32_t vertexCount() const { return segments_ == 0 ? 0 : segments_ + 1; }
  std::int32_t count_ = 0;
  std::int32_t segments_ = 0;
  std::vector<Vector> points_; // count x vertexCount()
  std::vector<Vector> roots_;  // one per hair
};

class MemObject final : public MemNode<MemObject, hostapi::Object> {
public:
  MemObject(MemDocument &doc, std::int32_t type, std::string name);

  // hostapi::Object
  MemObject *next() const override { return next_; }
  MemObject *down() const override { return children_.empty() ? nullptr : children_[0]; }
  hostapi::Object *toObject() override { return this; }
  hostapi::Tag *firstTag() const override;
  MemObject *cache() const override { return cache_; }
  MemObject *deformCache() const override { return deformCache_; }
  // Computed at the first read and kept until a placement, the tree or an
  // evaluation at another time changes them; the global matrix is the
  // parent's times the local one. Readers on several threads may ask at once.
  Matrix getMl() const override;
  Matrix getMg() const override;
  Vector getAbsPos() const override { return abs_ && abs_->pos ? *abs_->pos : pos_; }
  Vector getAbsRot() const override { return abs_ && abs_->rot ? *abs_->rot : rot_; }
  Vector getAbsScale() const override { return abs_ && abs_->scale ? *abs_->scale : scale_; }
  Vector getRelPos() const override { return pos_; }
  Vector getRelRot() const override { return rot_; }
  Vector getRelScale() const override { return scale_; }
  std::int32_t rotationOrder() const override { return order_; }
  std::uint32_t stateBits() const override { return stateBits_; }
  hostapi::Node *layer() const override { return layer_; }
  const Vector *points() const override { return points_.data(); }
  std::int32_t pointCount() const override { return static_cast<std::int32_t>(points_.size()); }
  const Polygon *polygons() const override { return polygons_.data(); }
  std::int32_t polygonCount() const override { return static_cast<std::int32_t>(polygons_.size()); }
  std::unique_ptr<hostapi::CornerNormals> createCornerNormals() const override;
  hostapi::Track *firstTrack() const override;

  // Construction: tree.
  MemObject &addChild(std::int32_t type, std::string name = {});
  // The generated (or deformed) geometry; a second call replaces the first.
  MemObject &makeCache(std::int32_t type, std::string name = {});
  MemObject &makeDeformCache(std::int32_t type, std::string name = {});
  MemTag &addTag(std::int32_t type, std::string name = {});
  // A track on the parameter desc[0], component desc[1] (two levels).
  MemTrack &addTrack(std::int32_t level0, std::int32_t level1, std::string name = {});

  // Construction: placement. Position, rotation (radians) and scale give the
  // local matrix Move(pos) * Rotation(rot, order) * Scale(scale) unless an
  // explicit matrix is set. The absolute values read as the relative ones
  // unless set.
  MemObject &setPosition(Vector v) {
    pos_ = v;
    placementChanged();
    return *this;
  }
  MemObject &setRotation(Vector v) {
    rot_ = v;
    placementChanged();
    return *this;
  }
  MemObject &setScale(Vector v) {
    scale_ = v;
    placementChanged();
    return *this;
  }
  MemObject &setRotationOrder(std::int32_t order) {
    order_ = order;
    placementChanged();
    return *this;
  }
  MemObject &setMatrix(const Matrix &m) {
    ml_ = m;
    explicitMl_ = true;
    placementChanged();
    return *this;
  }
  MemObject &setAbsPosition(Vector v) {
    absolute().pos = v;
    touch(hostapi::kDirtyMatrix);
    return *this;
  }
  MemObject &setAbsRotation(Vector v) {
    absolute().rot = v;
    touch(hostapi::kDirtyMatrix);
    return *this;
  }
  MemObject &setAbsScale(Vector v) {
    absolute().scale = v;
    touch(hostapi::kDirtyMatrix);
    return *this;
  }

  MemObject &setStateBits(std::uint32_t bits) {
    stateBits_ = bits;
    touch(hostapi::kDirtyData);
    return *this;
  }
  MemObject &setLayer(const MemLayer *layer) {
    layer_ = const_cast<MemLayer *>(layer);
    touch(hostapi::kDirtyData);
    return *this;
  }

  // Construction: geometry.
  MemObject &setPoints(std::vector<Vector> points) {
    points_ = std::move(points);
    touch(hostapi::kDirtyData);
    return *this;
  }
  MemObject &setPolygons(std::vector<Polygon> polygons) {
    polygons_ = std::move(polygons);
    touch(hostapi::kDirtyData);
    return *this;
  }
  // Four normals per polygon (index polygon * 4 + corner).
  MemObject &setCornerNormals(std::vector<Vector32> normals) {
    normals_ = std::move(normals);
    hasNormals_ = true;
    touch(hostapi::kDirtyData);
    return *this;
  }
  std::vector<Vector> &pointData() { return points_; }
  std::vector<Polygon> &polygonData() { return polygons_; }
  std::vector<Vector32> &cornerNormalData() { return normals_; }
  const std::vector<Vector> &pointData() const { return points_; }
  const std::vector<Polygon> &polygonData() const { return polygons_; }
  const std::vector<Vector32> &cornerNormalData() const { return normals_; }
  bool hasCornerNormals() const { return hasNormals_; }

  // Construction: hair guides (hair objects).
  MemHairGuides &setHairGuides(std::int32_t count, std::int32_t segments,
                               std::vector<Vector> points, std::vector<Vector> roots);
  const MemHairGuides *hairGuides() const { return guides_.get(); }

  const std::vector<MemObject *> &children() const { return children_; }
  const std::vector<MemTag *> &tags() const { return tags_; }
  const std::vector<MemTrack *> &tracks() const { return tracks_; }
  // The object whose space this one lies in: the parent, or the generator
  // for a cache; null at the top level.
  MemObject *parent() const { return parent_; }

  // Point animation: the object's points at a few times, each sample as
  // many points as the object has. Evaluating the document at a time sets
  // the points to the samples' (linear between two samples, the first
  // before the first, the last after the last).
  struct PointSample {
    Time time;
    std::vector<Vector> points;
  };
  // Samples are kept in time order whatever order they are added in.
  MemObject &addPointSample(Time time, std::vector<Vector> points);
  const std::vector<PointSample> &pointSamples() const { return pointSamples_; }

  // Evaluation at a time: the tracks on position, rotation and scale, the
  // tracks on the visibility parameters (a visibility holds each key's
  // value until the next key) and the point samples.
  void applyTracks(Time time);
  // True when evaluating the object can change it.
  bool animated() const { return !tracks_.empty() || !pointSamples_.empty(); }

private:
  friend class MemDocument;
  // The local matrix from the placement, computed anew (the explicit
  // matrix, held in ml_, when one is set).
  Matrix placement() const;
  // Counts a change of the placement and lets every kept matrix of the
  // document go.
  void placementChanged();

  MemObject *next_ = nullptr;
  MemObject *parent_ = nullptr;
  std::vector<MemObject *> children_;
  MemObject *cache_ = nullptr;
  MemObject *deformCache_ = nullptr;
  std::vector<MemTag *> tags_;
  std::vector<MemTrack *> tracks_;

  Vector pos_{0, 0, 0}, rot_{0, 0, 0}, scale_{1, 1, 1};
  // Absolute values set apart from the relative ones; few objects have any.
  struct Absolute {
    std::optional<Vector> pos, rot, scale;
  };
  Absolute &absolute() {
    if (!abs_)
      abs_ = std::make_unique<Absolute>();
    return *abs_;
  }
  std::unique_ptr<Absolute> abs_;
  std::int32_t order_ = kDefaultRotationOrder;
  std::uint32_t stateBits_ = 0;
  bool explicitMl_ = false; // ml_ is set, not computed
  MemLayer *layer_ = nullptr;

  std::vector<Vector> points_;
  std::vector<Polygon> polygons_;
  std::vector<Vector32> normals_;
  bool hasNormals_ = false;
  std::unique_ptr<MemHairGuides> guides_;
  std::vector<PointSample> pointSamples_;

  // The local and global matrices as computed in the document's matrix
  // epoch keptEpoch_ (MemDocument::keepMatrices); 0: never computed. An
  // explicit local matrix is kept here from the start.
  mutable Matrix ml_, mg_;
  mutable std::atomic<std::uint64_t> keptEpoch_{0};
};

// ---------------------------------------------------------------- tags

// UVW corners are held in single precision (the exporter narrows them to
// floats anyway), four per polygon, in one array.
struct UVWCorners32 {
  Vector32 a, b, c, d;
};

class MemSelection final : public hostapi::Selection {
public:
  std::int32_t segmentCount() const override { return static_cast<std::int32_t>(ranges.size()); }
  bool getRange(std::int32_t segment, std::int32_t maxElements, std::int32_t &a,
                std::int32_t &b) const override;
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges; // inclusive
};

class MemTag final : public MemNode<MemTag, hostapi::Tag> {
public:
  MemTag(MemDocument &doc, std::int32_t type, std::string name);

  MemTag *next() const override { return next_; }
  hostapi::Node *down() const override { return nullptr; }
  hostapi::Tag *toTag() override { return this; }
  std::int32_t uvwCount() const override { return static_cast<std::int32_t>(uvw_.size()); }
  void getUVW(std::int32_t polygon, UVWCorners &out) const override;
  void getUVWs(std::int32_t first, std::int32_t count, UVWCorners *out) const override;
  const hostapi::Selection *selection() const override;
  hostapi::Material *material() const override;
  Matrix textureMatrix() const override { return matrix_; }

  // UVW tags.
  MemTag &setUVW(std::vector<UVWCorners32> corners) {
    uvw_ = std::move(corners);
    touch(hostapi::kDirtyData);
    return *this;
  }
  MemTag &setUVW(const std::vector<UVWCorners> &corners);
  std::vector<UVWCorners32> &uvwData() { return uvw_; }
  const std::vector<UVWCorners32> &uvwData() const { return uvw_; }
  // Polygon selection tags.
  MemTag &addRange(std::int32_t a, std::int32_t b) {
    selection_.ranges.emplace_back(a, b);
    touch(hostapi::kDirtyData);
    return *this;
  }
  const MemSelection &selectionData() const { return selection_; }
  // Texture tags.
  MemTag &setMaterial(const MemMaterial *material) {
    material_ = const_cast<MemMaterial *>(material);
    touch(hostapi::kDirtyData);
    return *this;
  }
  MemTag &setTextureMatrix(const Matrix &m) {
    matrix_ = m;
    touch(hostapi::kDirtyData);
    return *this;
  }
  MemMaterial *materialData() const { return material_; }

private:
  friend class MemObject;
  MemTag *next_ = nullptr;
  std::vector<UVWCorners32> uvw_;
  MemSelection selection_;
  MemMaterial *material_ = nullptr;
  Matrix matrix_;
};

// ---------------------------------------------------------------- materials

class MemMaterial final : public MemNode<MemMaterial, hostapi::Material> {
public:
  MemMaterial(MemDocument &doc, std::int32_t type, std::string name);

  MemMaterial *next() const override { return next_; }
  hostapi::Node *down() const override { return nullptr; }
  hostapi::Material *toMaterial() override { return this; }
  bool channelEnabled(std::int32_t channel) const override;
  hostapi::Node *firstShader() const override { return shaders_.empty() ? nullptr : shaders_[0]; }
  bool dataVector(std::int32_t id, Vector &out) const override;

  // Channels: 0 colour, 1 luminance, 3 reflection, 7 alpha, 8 specular,
  // 9 specular colour (any id from 0 to 63).
  MemMaterial &setChannel(std::int32_t channel, bool enabled);
  MemMaterial &setDataVector(std::int32_t id, Vector v) {
    data_[id] = v;
    touch(hostapi::kDirtyData);
    return *this;
  }
  // A shader in the material's top-level shader list.
  MemShader &addShader(std::int32_t type, std::string name = {});
  const std::vector<MemShader *> &shaders() const { return shaders_; }
  // What a reload compares (memhost_reload.h).
  const std::map<std::int32_t, Vector> &dataVectors() const { return data_; }
  std::uint64_t channelBits() const { return channels_; }

private:
  friend class MemDocument;
  MemMaterial *next_ = nullptr;
  std::uint64_t channels_ = 0;
  std::map<std::int32_t, Vector> data_;
  std::vector<MemShader *> shaders_;
};

// ---------------------------------------------------------------- tracks

class MemCurve final : public hostapi::Curve {
public:
  struct Key {
    Time time;
    double value = 0;
  };
  std::int32_t keyCount() const override { return static_cast<std::int32_t>(keys_.size()); }
  Time keyTime(std::int32_t index) const override;
  // Linear between keys, constant before the first and after the last
  // (and at a time that is not a number); 0 without keys.
  double valueAt(double seconds) const;
  // The value of the last key at or before the time (the first key's
  // before it and at a time that is not a number): a parameter that steps,
  // such as a visibility.
  double heldValueAt(double seconds) const;

  const std::vector<Key> &keys() const { return keys_; } // in time order
  // A key after every key at or before its time.
  void insert(Time time, double value);
  void clear();

private:
  // The number of keys at or before `seconds` (0 at a time that is not a
  // number). Readers mostly ask for the times in order, so the search
  // starts from the answer before.
  std::size_t keysUpTo(double seconds) const;

  std::vector<Key> keys_;
  std::vector<double> seconds_; // the keys' times in seconds
  mutable std::atomic<std::size_t> cursor_{0};
};

class MemTrack final : public MemNode<MemTrack, hostapi::Track> {
public:
  MemTrack(MemDocument &doc, std::string name);

  MemTrack *next() const override { return next_; }
  hostapi::Node *down() const override { return nullptr; }
  hostapi::Track *toTrack() override { return this; }
  std::int32_t descIdDepth() const override { return static_cast<std::int32_t>(desc_.size()); }
  std::int32_t descId(std::int32_t level) const override;
  const hostapi::Curve *curve() const override { return hasCurve_ ? &curve_ : nullptr; }
  double getValue(const hostapi::Document *doc, Time time) const override;

  MemTrack &setDescId(std::vector<std::int32_t> desc) {
    desc_ = std::move(desc);
    return *this;
  }
  // Keys are kept in time order whatever order they are added in.
  MemTrack &addKey(Time time, double value);
  MemTrack &addKey(double seconds, double value) { return addKey(Time(seconds, 1.0), value); }
  // A track without a value curve.
  MemTrack &removeCurve() {
    hasCurve_ = false;
    curve_.clear();
    return *this;
  }
  const MemCurve &curveData() const { return curve_; }
  const std::vector<std::int32_t> &desc() const { return desc_; }

private:
  friend class MemObject;
  MemTrack *next_ = nullptr;
  std::vector<std::int32_t> desc_;
  MemCurve curve_;
  bool hasCurve_ = true;
};

// ---------------------------------------------------------------- document

struct ValidationError {
  std::string path;    // e.g. /objects/0/children/1/tags/0
  std::string message; // what is wrong
};

class MemDocument final : public MemNode<MemDocument, hostapi::Document> {
public:
  MemDocument();
  MemDocument(const MemDocument &) = delete;
  MemDocument &operator=(const MemDocument &) = delete;
  ~MemDocument() override;

  // hostapi::Document
  hostapi::Node *next() const override { return nullptr; }
  hostapi::Node *down() const override { return firstObject(); }
  MemObject *firstObject() const override { return objects_.empty() ? nullptr : objects_[0]; }
  Time getTime() const override { return time_; }
  void setTime(Time time) override { time_ = time; }
  Time getMinTime() const override { return minTime_; }
  hostapi::Filename getFolder() const override { return hostapi::Filename(folder_); }
  hostapi::Filename getFileName() const override { return hostapi::Filename(fileName_); }
  void executePasses() override;
  std::vector<hostapi::Node *> getSelection() const override { return selection_; }
  MemMaterial *firstMaterial() const override {
    return materials_.empty() ? nullptr : materials_[0];
  }
  // Parameters 1000 and 1002 read as seconds, 1012 and 1013 as file names,
  // the frame rate as an int.
  bool getFloat(std::int32_t id, double &out) const override;
  bool getInt(std::int32_t id, std::int32_t &out) const override;
  bool getFilename(std::int32_t id, hostapi::Filename &out) const override;

  // Construction.
  MemObject &addObject(std::int32_t type, std::string name = {}, MemObject *parent = nullptr);
  // A new top-level object that holds every top-level object so far as its
  // children, in their order (a frame put around the whole document).
  MemObject &wrapObjects(std::int32_t type, std::string name = {});
  MemMaterial &addMaterial(std::int32_t type, std::string name = {});
  MemLayer &addLayer(std::string name = {});
  MemDocument &setStartTime(Time t) {
    minTime_ = t;
    return *this;
  }
  // Frames per second (document parameter kDocFrameRate), 1 or more.
  MemDocument &setFrameRate(std::int32_t fps) {
    fps_ = fps;
    return *this;
  }
  std::int32_t frameRate() const { return fps_; }
  MemDocument &setFolder(std::string folder) {
    folder_ = std::move(folder);
    return *this;
  }
  // The document's own file name (its last component, e.g. "scene.c4d").
  MemDocument &setFileName(std::string name) {
    fileName_ = std::move(name);
    return *this;
  }
  MemDocument &setSelection(std::vector<hostapi::Node *> nodes) {
    selection_ = std::move(nodes);
    return *this;
  }
  MemDocument &select(hostapi::Node *node) {
    selection_.push_back(node);
    return *this;
  }

  const std::vector<MemObject *> &objects() const { return objects_; }
  const std::vector<MemMaterial *> &materials() const { return materials_; }
  const std::vector<MemLayer *> &layers() const { return layers_; }
  const std::string &folder() const { return folder_; }
  const std::string &fileName() const { return fileName_; }

  // True when the node was made by this document.
  bool owns(const hostapi::Node *node) const { return node && owned_.count(node) != 0; }

  // Checks the whole document: polygon corners inside the points, per-corner
  // and per-polygon arrays of the right length, hair guides of the right
  // size, ordered track keys, links that resolve in this document, unique
  // guids, and a tree depth (caches and nested shaders included) of at most
  // kMaxTreeDepth. Empty when the document is sound.
  std::vector<ValidationError> validate() const;

  // Internal: node allocation.
  template <class T, class... Args> T &make(Args &&...args);
  // Automatic guids are 2^32 plus the creation number, clear of small
  // guids set by hand.
  std::uint64_t nextGuid() { return ++guidCounter_; }
  // Automatic guids from here on lie above `guid`.
  void raiseGuidCounter(std::uint64_t guid) {
    if (guid > guidCounter_)
      guidCounter_ = guid;
  }
  // The highest guid of any node of the document.
  std::uint64_t highestGuid() const;

private:
  friend class MemObject;
  // Computes the object's matrices, and its parents' where they are not
  // kept, for the current matrix epoch.
  void keepMatrices(const MemObject &object) const;

  std::vector<std::unique_ptr<hostapi::Node>> arena_;
  // Objects with tracks or point samples, in the order they got them.
  std::vector<MemObject *> animated_;
  // Kept matrices are good while their epoch is this one; every change of
  // a placement or of the tree moves it on.
  std::uint64_t matrixEpoch_ = 1;
  mutable std::mutex matrixMutex_;
  std::unordered_set<const hostapi::Node *> owned_;
  std::vector<MemObject *> objects_;
  std::vector<MemMaterial *> materials_;
  std::vector<MemLayer *> layers_;
  std::vector<hostapi::Node *> selection_;
  Time time_{0, 1};
  Time minTime_{0, 1};
  std::int32_t fps_ = kDefaultFrameRate;
  std::string folder_;
  std::string fileName_;
  std::uint64_t guidCounter_ = std::uint64_t{1} << 32;
};

template <class T, class... Args> T &MemDocument::make(Args &&...args) {
  auto node = std::make_unique<T>(*this, std::forward<Args>(args)...);
  T &ref = *node;
  owned_.insert(&ref);
  arena_.push_back(std::move(node));
  return ref;
}

// One line per error: "<path>: <message>".
std::string formatErrors(const std::vector<ValidationError> &errors);

// ---------------------------------------------------------------- host services

class MemHairLibrary final : public hostapi::HairLibrary {
public:
  bool lock(hostapi::Object *object, hostapi::Document *doc, std::int32_t a, std::int32_t b,
            std::int32_t c) override;
  void unlock(hostapi::Object *object) override;
  const hostapi::HairGuides *getGuides(hostapi::Object *object, std::int32_t a, std::int32_t b,
                                       std::int32_t c, void *ref1, void *ref2) override;

  int lockCount() const { return locks_; }
  int unlockCount() const { return unlocks_; }
  // Guides asked for an object that was not locked at the time.
  int unlockedGuideRequests() const { return unlockedRequests_; }
  // Unlocks of an object that was not locked.
  int unmatchedUnlocks() const { return unmatched_; }
  // Every lock matched by an unlock, and no stray unlock.
  bool balanced() const;
  void reset() { *this = MemHairLibrary(); }

private:
  std::map<const hostapi::Object *, int> held_;
  int locks_ = 0, unlocks_ = 0, unlockedRequests_ = 0, unmatched_ = 0;
};

struct RegisteredCommand {
  std::int32_t id = 0;
  std::string name;
  std::int32_t info = 0;
  std::string help;
  std::string iconFile;   // empty without an icon
  bool iconFound = false; // the icon file is a regular file
  hostapi::CommandData *command = nullptr;
  bool accepted = false; // false: refused (no command, or id already registered)
};

struct RegisteredMessage {
  std::int32_t id = 0;
  std::string name;
  hostapi::MessageData *data = nullptr;
  bool accepted = false; // false: refused (no listener, or id already registered)
};

struct SaveRequest {
  std::string title;
  std::string forcedSuffix;
  std::string startName;
};

// Records everything asked of it; the host program derives its terminal host
// from it.
class MemHost : public hostapi::Host {
public:
  MemHost() = default;
  MemHost(const MemHost &) = delete;
  MemHost &operator=(const MemHost &) = delete;
  ~MemHost() override;

  void consolePrint(const std::string &text) override;
  void statusSetText(const std::string &text) override;
  void statusSetBar(double percent) override;
  void statusClear() override;
  // Answers with the path set by answerSave, or cancels. The forced suffix
  // is appended when the path does not already end with it, except to "-"
  // (standard output), to an empty path, to a folder (ending in '/') and to
  // anything that stands there and is no plain file (a folder, a device):
  // the chosen thing itself is written, or fails to be.
  bool saveFileSelect(hostapi::Filename &name, const std::string &title,
                      const std::string &forcedSuffix) override;
  hostapi::Icon *loadIcon(const hostapi::Filename &file, double pixelRatio) override;
  // The host takes ownership of the command in every case; a null command
  // and a second command with a registered id are refused.
  bool registerCommand(std::int32_t id, const std::string &name, std::int32_t info,
                       hostapi::Icon *icon, const std::string &help,
                       hostapi::CommandData *command) override;
  MemHairLibrary *hairLibrary() override { return &hair_; }
  // "/" until setInstallRoot moves it.
  std::string installRoot() override { return installRoot_; }
  void commandEnded(hostapi::CommandOutcome outcome, const std::string &reason) override;
  // Counts the tests (breakTests()); never asks to stop.
  bool testBreak() override;
  void temporaryFile(const std::string &path) override;
  // Takes ownership of the listener in every case; a null listener and a
  // second one with a registered id are refused.
  bool registerMessage(std::int32_t id, const std::string &name,
                       hostapi::MessageData *data) override;
  hostapi::Document *activeDocument() override { return activeDocument_; }
  // On the threads of a TBB pool of the process, counted (parallelCalls()).
  void parallelFor(std::size_t count, const hostapi::ParallelBody &body) override;
  // Begun on the same pool (a task group of the calls), counted alike.
  std::unique_ptr<hostapi::ParallelWork> parallelBegin(std::size_t count,
                                                       hostapi::ParallelBody body) override;
  // The frame set by setExportFrameTime, if any.
  bool exportFrameTime(Time &time) override;

  // Configuration.
  std::function<void(const std::string &)> onConsole;
  std::function<void(const std::string &)> onStatusText;
  std::function<void(double)> onStatusBar;
  std::function<void()> onStatusClear;
  void answerSave(std::string path) { saveAnswer_ = std::move(path); }
  void answerSaveCancel() { saveAnswer_.reset(); }
  void setInstallRoot(std::string root) { installRoot_ = std::move(root); }
  // The time an Export reads the document at, for a frame of a sequence;
  // nullopt: an ordinary Export, at the start time.
  void setExportFrameTime(std::optional<Time> time) { exportFrameTime_ = time; }

  // What happened.
  const std::vector<std::string> &console() const { return console_; }
  const std::string &statusText() const { return statusText_; }
  int statusClears() const { return statusClears_; }
  const std::vector<SaveRequest> &saveRequests() const { return saveRequests_; }
  const std::vector<std::string> &iconFiles() const { return iconFiles_; }
  const std::vector<RegisteredCommand> &commands() const { return commands_; }
  // The outcomes told so far, in order, with their reasons.
  const std::vector<std::pair<hostapi::CommandOutcome, std::string>> &outcomes() const {
    return outcomes_;
  }
  int breakTests() const { return breakTests_; }
  int parallelCalls() const { return parallelCalls_; }
  // The temporary file the plugin named last (empty: none).
  const std::string &temporaryFile() const { return temporaryFile_; }
  // The accepted command of an id, or null.
  hostapi::CommandData *command(std::int32_t id) const;
  // Destroys the registered commands, each once (before their library is
  // unloaded).
  void releaseCommands();

  // The document the commands and listeners see as the active one.
  void setActiveDocument(hostapi::Document *doc) { activeDocument_ = doc; }
  // Sends a core message (hostapi::kCoreMessageChange after an edit) to every
  // registered listener; the number of listeners reached.
  int sendCoreMessage(std::int32_t message);
  const std::vector<RegisteredMessage> &messages() const { return messages_; }
  // Destroys the registered listeners, each once (before their library is
  // unloaded).
  void releaseMessages();

private:
  struct MemIcon {
    std::string file;
    double pixelRatio;
    bool found;
  };
  std::vector<std::string> console_;
  std::string statusText_;
  int statusClears_ = 0;
  std::optional<std::string> saveAnswer_;
  std::vector<SaveRequest> saveRequests_;
  std::vector<std::unique_ptr<MemIcon>> icons_;
  std::vector<std::string> iconFiles_;
  std::vector<RegisteredCommand> commands_;
  std::vector<RegisteredMessage> messages_;
  hostapi::Document *activeDocument_ = nullptr;
  MemHairLibrary hair_;
  std::string installRoot_ = "/";
  std::vector<std::pair<hostapi::CommandOutcome, std::string>> outcomes_;
  int breakTests_ = 0;
  std::atomic<int> parallelCalls_{0};
  std::string temporaryFile_;
  std::optional<Time> exportFrameTime_;
};

} // namespace memhost

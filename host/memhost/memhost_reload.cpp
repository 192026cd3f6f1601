/*
 * Matches the nodes of a reloaded document to those of the previous one, hands guids and dirty
 * counters on, and touches counters where content differs. carryOver() takes layers, then
 * materials, then the object tree; the order matters, because content is compared by 64-bit hashes
 * in which layers, materials and link targets count by guid. Carrier walks the objects, pairing
 * them by fixed guid or by name, and renumber() deals with what is new. The previous document is
 * only read, and the counts collect in one ReloadSummary.
 */
#include "memhost_reload.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace memhost {

namespace {

// Guids below 2^32 (4294967296) are treated as fixed and matched by value; from there up they
// count as automatic, and their objects are matched by name.
constexpr std::uint64_t kAutomaticGuids = std::uint64_t{1} << 32;

// 64-bit FNV-1a over a node's content, eight bytes at a time (a big mesh's
// arrays are hashed twice per reload), the high half folded down after each
// step so that every bit reaches the low ones too.
class Hash {
public:
  // memcpy reads a word whatever the alignment of `data`. Leftover bytes go in one per step, so 20
  // bytes take two words and four single steps.
  void bytes(const void *data, std::size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      step(word);
    }
    for (; i < size; ++i)
      step(p[i]);
  }
  // Raw bytes are hashed, so 0.0 and -0.0 count as different values.
  template <class T> void plain(const T &v) { bytes(&v, sizeof v); }
  // The length goes in first, so "ab" followed by "c" does not feed the same input as "a" followed
  // by "bc".
  void text(const std::string &s) {
    plain(s.size());
    bytes(s.data(), s.size());
  }
  template <class T> void array(const std::vector<T> &v) {
    plain(v.size());
    if (!v.empty())
      bytes(v.data(), v.size() * sizeof(T));
  }
  std::uint64_t value() const { return value_; }

private:
  void step(std::uint64_t v) {
    value_ = (value_ ^ v) * 0x100000001b3ull;
    value_ ^= value_ >> 32;
  }
  std::uint64_t value_ = 0xcbf29ce484222325ull;
};

void hashVector(Hash &h, const Vector &v) {
  h.plain(v.x);
  h.plain(v.y);
  h.plain(v.z);
}

// Parameters; links count by the guid of their target (already carried over
// for materials, layers and matched objects), visibility not at all.
void hashParams(Hash &h, const ParamStore &params) {
  for (const auto &[id, value] : params.all()) {
    if (id == hostapi::kObjEditorVisibility || id == hostapi::kObjRenderVisibility)
      continue;
    h.plain(id);
    // The alternative's index tells apart values of different types that have the same bytes.
    h.plain(value.index());
    std::visit(
        [&h](const auto &v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, double>) {
            h.plain(v);
          } else if constexpr (std::is_same_v<T, Vector>) {
            hashVector(h, v);
          } else if constexpr (std::is_same_v<T, hostapi::String>) {
            h.text(v.bytes());
          } else if constexpr (std::is_same_v<T, hostapi::Filename>) {
            h.text(v.path());
          } else if constexpr (std::is_same_v<T, Link>) {
            h.plain(v.target ? v.target->guid() : 0);
          } else {
            if (v) {
              for (const MemGradient::Knot &k : v->knots()) {
                hashVector(h, k.color);
                h.plain(k.position);
              }
            }
          }
        },
        value);
  }
}

void hashShaders(Hash &h, const std::vector<MemShader *> &shaders, int depth) {
  h.plain(shaders.size());
  for (const MemShader *shader : shaders) {
    h.plain(shader->getType());
    h.text(shader->name());
    hashParams(h, shader->params());
    // Levels 0 to 64 are hashed; the limit bounds the recursion.
    if (depth < 64)
      hashShaders(h, shader->children(), depth + 1);
  }
}

// The name is left out: materials are paired by name, so it is equal on both sides.
std::uint64_t materialContent(const MemMaterial &m) {
  Hash h;
  h.plain(m.getType());
  hashParams(h, m.params());
  h.plain(m.channelBits());
  for (const auto &[id, v] : m.dataVectors()) {
    h.plain(id);
    hashVector(h, v);
  }
  hashShaders(h, m.shaders(), 0);
  return h.value();
}

// The material counts by its guid, so materials must be carried over before a reloaded tag is
// hashed; otherwise an unchanged tag could look changed.
std::uint64_t tagContent(const MemTag &t) {
  Hash h;
  h.plain(t.getType());
  h.text(t.name());
  hashParams(h, t.params());
  h.array(t.uvwData());
  for (const auto &range : t.selectionData().ranges)
    h.plain(range);
  h.plain(t.materialData() ? t.materialData()->guid() : 0);
  const hostapi::Matrix m = t.textureMatrix();
  h.plain(m);
  return h.value();
}

// Declared ahead because objectContent() and cacheContent() call each other, going down through
// caches of caches.
std::uint64_t objectContent(const MemObject &o);

// Generated geometry, as one value for the generator's cache counter.
std::uint64_t cacheContent(const MemObject &o) {
  Hash h;
  h.plain(o.cache() ? objectContent(*o.cache()) : 0);
  h.plain(o.deformCache() ? objectContent(*o.deformCache()) : 0);
  return h.value();
}

// The object's data: type, name, parameters, geometry, hair, state (the hidden bit
// aside), layer, tracks. Not its matrix, tags, children or visibility.
std::uint64_t objectContent(const MemObject &o) {
  Hash h;
  h.plain(o.getType());
  h.text(o.name());
  hashParams(h, o.params());
  h.array(o.pointData());
  h.array(o.polygonData());
  h.plain(o.hasCornerNormals());
  h.array(o.cornerNormalData());
  h.plain(o.stateBits() & ~hostapi::kObjStateBitHidden);
  h.plain(o.layer() ? o.layer()->guid() : 0);
  if (const MemHairGuides *g = o.hairGuides()) {
    h.plain(g->count_);
    h.plain(g->segments_);
    h.array(g->points_);
    h.array(g->roots_);
  }
  for (const MemTrack *track : o.tracks()) {
    h.array(track->desc());
    hashParams(h, track->params());
    for (const MemCurve::Key &k : track->curveData().keys()) {
      h.plain(k.time.get());
      h.plain(k.value);
    }
  }
  // Including the caches makes changed generated geometry count as a data change of the object as
  // well as a cache change.
  h.plain(cacheContent(o));
  return h.value();
}

// Overwrites the dirty counters of `to`, so it has to run before a touch() on that node, which it
// would otherwise wipe out.
template <class Node> void takeIdentity(const Node &from, Node &to) {
  to.setGuid(from.guid());
  for (int kind = 0; kind < Node::kDirtyKinds; ++kind)
    to.setDirtyCounter(kind, from.dirtyCounter(kind));
}

// Shaders by position, as long as the kinds agree.
void carryShaders(const std::vector<MemShader *> &before, const std::vector<MemShader *> &now,
                  int depth) {
  // Stops at the first differing type: with types A, B, C before and A, X, C now, only the first
  // shader is carried.
  for (std::size_t i = 0; i < now.size() && i < before.size(); ++i) {
    if (now[i]->getType() != before[i]->getType())
      break;
    takeIdentity(*before[i], *now[i]);
    if (depth < 64)
      carryShaders(before[i]->children(), now[i]->children(), depth + 1);
  }
}

// Nodes by name, each name with its occurrence number ("Cube", 1 is the
// second "Cube").
template <class Node>
std::map<std::pair<std::string, int>, Node *> byName(const std::vector<Node *> &nodes) {
  // Nodes named Cube, Ball, Cube get the keys (Cube, 0), (Ball, 0) and (Cube, 1).
  std::map<std::pair<std::string, int>, Node *> found;
  std::map<std::string, int> seen;
  for (Node *n : nodes)
    found[{n->name(), seen[n->name()]++}] = n;
  return found;
}

// New nodes take guids no node of the earlier document had, so that nothing
// new is taken for something gone.
void renumber(MemDocument &doc, MemObject &object, bool withObject) {
  // With `withObject` false the object, its tags and its children are left to the caller, and just
  // tracks and caches are renumbered. A fixed guid is kept even on a new object.
  if (withObject && object.guid() >= kAutomaticGuids)
    object.setGuid(doc.nextGuid());
  for (MemTrack *track : object.tracks())
    track->setGuid(doc.nextGuid());
  for (MemObject *cache : {object.cache(), object.deformCache()})
    if (cache)
      renumber(doc, *cache, true);
  if (withObject) {
    for (MemTag *tag : object.tags())
      tag->setGuid(doc.nextGuid());
    for (MemObject *child : object.children())
      renumber(doc, *child, true);
  }
}

// Pairs the reloaded object tree with the previous one. The constructor indexes the previous tree,
// objects() pairs from the roots down, and unmatched() has its meaning after that. It keeps
// references and pointers to what it is given, so both documents and the summary must outlive it.
class Carrier {
public:
  Carrier(const MemDocument &previous, MemDocument &reloaded, ReloadSummary &summary)
      : doc_(reloaded), summary_(summary) {
    collect(previous.objects());
  }

  void objects(const std::vector<MemObject *> &now, const std::vector<MemObject *> &before) {
    const auto named = byName(before);
    std::map<std::string, int> seen;
    for (MemObject *object : now) {
      const MemObject *match = nullptr;
      // A fixed guid is looked up in the whole previous tree, so an object is found even when
      // renamed or moved under another matched parent.
      if (object->guid() < kAutomaticGuids) {
        const auto it = byGuid_.find(object->guid());
        if (it != byGuid_.end())
          match = it->second;
      }
      // The name is tried only among `before`, the children of the matched parent. An earlier
      // object with a fixed guid is passed over here, as it can be claimed by guid alone.
      if (!match) {
        const auto it = named.find({object->name(), seen[object->name()]});
        if (it != named.end() && it->second->guid() >= kAutomaticGuids)
          match = it->second;
      }
      // Counted for guid matches too, to keep the occurrence numbers in step with byName(), which
      // counts every sibling.
      ++seen[object->name()];
      if (!match) {
        // New, and everything below it with it.
        ++summary_.added;
        // The subtree is not searched for matches, and `added` has gone up by one for all of it.
        renumber(doc_, *object, true);
        continue;
      }
      ++summary_.matched;
      matchedBefore_[match] = true;
      takeIdentity(*match, *object);
      renumber(doc_, *object, false);
      bool changed = false;
      if (objectContent(*object) != objectContent(*match)) {
        object->touch(hostapi::kDirtyData);
        changed = true;
      }
      if (cacheContent(*object) != cacheContent(*match))
        object->touch(hostapi::kDirtyCache);
      // The matrix is not part of objectContent(), so it is compared directly and has its own
      // counter.
      if (!(object->getMl() == match->getMl())) {
        object->touch(hostapi::kDirtyMatrix);
        ++summary_.matrixChanged;
      }
      // Tags by position and type.
      for (std::size_t i = 0; i < object->tags().size(); ++i) {
        MemTag &tag = *object->tags()[i];
        if (i < match->tags().size() && match->tags()[i]->getType() == tag.getType()) {
          const MemTag &was = *match->tags()[i];
          takeIdentity(was, tag);
          if (tagContent(tag) != tagContent(was)) {
            tag.touch(hostapi::kDirtyData);
            changed = true;
          }
        } else {
          tag.setGuid(doc_.nextGuid());
          changed = true;
        }
      }
      // Catches tags dropped from the end, which the loop cannot see: three before and two now,
      // with the first two alike.
      if (object->tags().size() != match->tags().size())
        changed = true;
      if (changed)
        ++summary_.dataChanged;
      objects(object->children(), match->children());
    }
  }

  // Descendants count as well, so a removed parent whose two children are gone too adds 3.
  int unmatched() const {
    int n = 0;
    for (const auto &[object, matched] : matchedBefore_)
      n += matched ? 0 : 1;
    return n;
  }

private:
  void collect(const std::vector<MemObject *> &objects) {
    for (const MemObject *o : objects) {
      if (o->guid() < kAutomaticGuids)
        byGuid_[o->guid()] = o;
      matchedBefore_[o] = false;
      collect(o->children());
    }
  }

  MemDocument &doc_;
  ReloadSummary &summary_;
  std::unordered_map<std::uint64_t, const MemObject *> byGuid_;
  // Holds an entry for each object collect() visits, false until a reloaded object takes over its
  // identity.
  std::map<const MemObject *, bool> matchedBefore_;
};

} // namespace

ReloadSummary carryOver(const MemDocument &previous, MemDocument &reloaded) {
  ReloadSummary summary;
  // Has to precede the nextGuid() calls: the counter is raised to the highest guid of both
  // documents, so that new guids do not repeat old ones.
  reloaded.raiseGuidCounter(std::max(previous.highestGuid(), reloaded.highestGuid()));
  // Layers and materials first: the objects' and tags' content refers to
  // them by guid.
  {
    const auto before = byName(previous.layers());
    std::map<std::string, int> seen;
    for (MemLayer *layer : reloaded.layers()) {
      // Layers get identity only; their content is not compared.
      const auto it = before.find({layer->name(), seen[layer->name()]++});
      if (it != before.end())
        takeIdentity(*it->second, *layer);
      else
        layer->setGuid(reloaded.nextGuid());
    }
  }
  {
    const auto before = byName(previous.materials());
    std::map<std::string, int> seen;
    for (MemMaterial *material : reloaded.materials()) {
      const auto it = before.find({material->name(), seen[material->name()]++});
      if (it == before.end()) {
        material->setGuid(reloaded.nextGuid());
        continue;
      }
      takeIdentity(*it->second, *material);
      carryShaders(it->second->shaders(), material->shaders(), 0);
      if (materialContent(*material) != materialContent(*it->second)) {
        material->touch(hostapi::kDirtyData);
        ++summary.materialsChanged;
      }
    }
  }
  Carrier carrier(previous, reloaded, summary);
  carrier.objects(reloaded.objects(), previous.objects());
  // Must follow the walk, which sets the marks counted here.
  summary.removed = carrier.unmatched();
  return summary;
}

} // namespace memhost

// Parsing a document's text: one pass of the JSON library's SAX parser that
// builds the tree, refuses duplicate keys and nesting that is too deep with
// the place, reads the bulk arrays straight into the vectors the document
// keeps (Packed, a side table keyed by the JSON node) and hands each finished
// element of the top-level lists to an ElementSink.
#pragma once

#include "memhost_json_values.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace memhost::jsonload {

// JSON nesting allowed by the parser. An object tree of kMaxTreeDepth levels
// needs about twice as many JSON levels; deeper input is refused before it
// is looked at.
constexpr std::size_t kMaxJsonDepth = 2 * kMaxTreeDepth + 64;

// The top-level lists, in the order the document is built.
enum Section { kLayers, kMaterials, kObjects, kSectionCount };
const char *sectionName(int s);

// What the parser handed over element by element already: which lists,
// and the first refusal met in them (in a list of that section).
struct Streamed {
  bool lists[kSectionCount] = {};
  std::optional<Fail> failure;
  int failedSection = -1;
};

// Takes the finished elements of the top-level lists as the parser meets
// them. It may throw Fail or std::bad_alloc to refuse one.
class ElementSink {
public:
  virtual void element(int section, const json &j, std::size_t index) = 0;

protected:
  ~ElementSink() = default;
};

// The bulk arrays of the document (points, polygons, normals, UVW corners),
// read by the parser straight into the vectors the document keeps, in place
// of a JSON value per number. The JSON array stays in the tree, empty; the
// vector is found by its address. An array that does not have the expected
// shape throughout is left to the tree, and the loader then refuses it with
// the usual message.
struct Packed {
  enum Kind { kPoints, kNormals, kPolygons, kUVW, kNone };
  std::unordered_map<const json *, std::vector<Vector>> points; // also hair guides
  std::unordered_map<const json *, std::vector<Vector32>> normals;
  std::unordered_map<const json *, std::vector<Polygon>> polygons;
  std::unordered_map<const json *, std::vector<UVWCorners32>> uvw;
  // Track keys, [time, value] or {"time": time, "value": value}, the time
  // in seconds or [numerator, denominator] (seconds: denominator 1).
  struct Key {
    double numerator, denominator, value;
  };
  std::unordered_map<const json *, std::vector<Key>> keys;

  static Kind kindOf(const std::string &key) {
    if (key == "points")
      return kPoints;
    if (key == "normals")
      return kNormals;
    if (key == "polygons")
      return kPolygons;
    if (key == "uvw")
      return kUVW;
    return kNone;
  }
  // The vector read for `j`, taken out (null when `j` was not read so).
  template <class V>
  static std::unique_ptr<V> take(std::unordered_map<const json *, V> &m, const json &j) {
    const auto it = m.find(&j);
    if (it == m.end())
      return nullptr;
    auto v = std::make_unique<V>(std::move(it->second));
    m.erase(it);
    return v;
  }
  void clear() {
    points.clear();
    normals.clear();
    polygons.clear();
    uvw.clear();
    keys.clear();
  }
};

// Where a byte offset of the text lies: 1-based line and column.
std::pair<std::size_t, std::size_t> lineColumn(const std::string &text, std::size_t offset);
// "source:line:column: message" for the byte at `offset`.
std::string placedAt(const std::string &source, const std::string &text, std::size_t offset,
                     const std::string &message);

// Frees a tree from its leaves up. The library's own destructor first moves
// the children of a container onto a stack it allocates, which cannot be
// done when memory has just run out; emptied one element at a time, no
// container holds anything when it goes.
void dismantle(json &j) noexcept;

class TreeBuilder;

// The parser of one text. With a sink, every finished element of the
// top-level layer, material and object lists goes to the sink at once and is
// dropped from the tree, so the tree of the whole document is never held at
// one time.
class DocumentParser {
public:
  DocumentParser(ElementSink *sink, Packed &packed);
  ~DocumentParser();
  DocumentParser(const DocumentParser &) = delete;
  DocumentParser &operator=(const DocumentParser &) = delete;

  // False on a syntax error or a refusal. Throws what the JSON library
  // throws, and std::bad_alloc.
  bool parse(const std::string &text);
  // After running out of memory: frees the tree and returns the place the
  // parser had reached, as far as it can still be said.
  std::string abandon() noexcept;

  json &root();
  // The top-level lists came in an order that cannot be streamed.
  bool outOfOrder() const;
  // A syntax error at errorOffset(), or a refusal at error path().
  bool syntaxError() const;
  std::size_t errorOffset() const;
  const std::string &error() const;
  const std::string &errorPath() const;
  const Streamed &streamed() const;
  // The place the parser has reached, as a JSON pointer.
  std::string path() const;

private:
  std::unique_ptr<TreeBuilder> builder_;
};

} // namespace memhost::jsonload

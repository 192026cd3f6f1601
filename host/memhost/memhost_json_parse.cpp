#include "memhost_json_parse.h"

#include <algorithm>
#include <limits>
#include <new>

namespace memhost::jsonload {

const char *sectionName(int s) {
  static const char *const names[] = {"layers", "materials", "objects"};
  return names[s];
}

// Where a byte offset of the text lies: 1-based line and column.
std::pair<std::size_t, std::size_t> lineColumn(const std::string &text, std::size_t offset) {
  const std::size_t end = std::min(offset, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return {line, end - lineStart + 1};
}

std::string placedAt(const std::string &source, const std::string &text, std::size_t offset,
                     const std::string &message) {
  const auto [line, column] = lineColumn(text, offset);
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

void dismantle(json &j) noexcept {
  if (j.is_array()) {
    auto &array = j.get_ref<json::array_t &>();
    while (!array.empty()) {
      dismantle(array.back());
      array.pop_back();
    }
  } else if (j.is_object()) {
    auto &object = j.get_ref<json::object_t &>();
    while (!object.empty()) {
      dismantle(object.begin()->second);
      object.erase(object.begin());
    }
  }
}

// Builds the JSON tree in one pass over the text, refusing duplicate keys
// (which the tree would silently collapse) and nesting that is too deep on
// the way, with the path of the place. With a loader, every finished element
// of the top-level layer, material and object lists goes to the loader at
// once and is dropped from the tree, so the tree of the whole document is
// never held at one time.
class TreeBuilder {
public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TreeBuilder(ElementSink *loader, Packed &packed) : loader_(loader), packed_(packed) {}
  ~TreeBuilder() { dismantle(root_); }
  TreeBuilder(const TreeBuilder &) = delete;
  TreeBuilder &operator=(const TreeBuilder &) = delete;

  // After running out of memory: frees the tree and returns the place the
  // parser had reached, as far as it can still be said.
  std::string abandon() noexcept {
    // The memory set aside makes room to say where.
    spare_.reset();
    std::string where;
    try {
      where = path();
    } catch (const std::bad_alloc &) {
    }
    frames_.clear();
    dismantle(root_);
    packing_ = false;
    pack_.clear();
    packed_.clear();
    keyList_ = nullptr;
    keys_ = {};
    return where;
  }

  bool null() { return unpack() && value(nullptr); }
  bool boolean(bool v) { return unpack() && value(v); }
  [[gnu::always_inline]] bool number_integer(number_integer_t v) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (packing_ && packNumber(static_cast<double>(v), v >= lo && v <= hi))
      return true;
    return unpack() && value(v);
  }
  [[gnu::always_inline]] bool number_unsigned(number_unsigned_t v) {
    constexpr auto hi = static_cast<number_unsigned_t>(std::numeric_limits<std::int32_t>::max());
    if (packing_ && packNumber(static_cast<double>(v), v <= hi))
      return true;
    return unpack() && value(v);
  }
  [[gnu::always_inline]] bool number_float(number_float_t v, const string_t &) {
    if (packing_ && packNumber(v, false))
      return true;
    return unpack() && value(v);
  }
  bool string(string_t &v) { return unpack() && value(std::move(v)); }
  bool binary(binary_t &v) { return unpack() && value(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return unpack() && open(json::value_t::object); }
  [[gnu::always_inline]] bool start_array(std::size_t) {
    if (packing_ && packOpen())
      return true;
    return unpack() && open(json::value_t::array);
  }
  bool end_object() { return unpack() && close(); }
  [[gnu::always_inline]] bool end_array() {
    if (packing_ && packClose())
      return true;
    return unpack() && close();
  }

  bool key(string_t &k) {
    unpack();
    Frame &f = frames_.back();
    auto [it, inserted] = f.node->get_ref<json::object_t &>().emplace(std::move(k), nullptr);
    f.key = &it->first;
    slot_ = &it->second;
    if (!inserted)
      return fail(path(), "duplicate key " + inQuotes(it->first));
    if (loader_ && frames_.size() == 1) {
      // A top-level list. The document is built list by list in a fixed
      // order (automatic guids count in it); lists written in another order
      // are loaded from the whole tree instead.
      nextSection_ = sectionOf(it->first);
      if (nextSection_ >= 0) {
        if (nextSection_ < lastSection_) {
          outOfOrder_ = true;
          return false;
        }
        lastSection_ = nextSection_;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string &token,
                   const nlohmann::detail::exception &e) {
    syntax_ = true;
    // `position` counts the bytes read, the last one being where the parser
    // stopped.
    errorOffset_ = position == 0 ? 0 : position - 1;
    if (e.id == 406) {
      // A number beyond the range of a double; name where it starts.
      errorOffset_ = position >= token.size() ? position - token.size() : 0;
      error_ = "number out of range: " + token + " is beyond the range of a double";
      return false;
    }
    std::string what = e.what();
    // Keep nlohmann's description, drop its own prefix and position.
    auto colon = what.find(": ", what.find("parse error"));
    if (colon != std::string::npos)
      what = what.substr(colon + 2);
    error_ = "syntax error: " + what;
    return false;
  }

  // The JSON library's lexer takes a NUL byte for the end of its input, so
  // a document followed by one (and anything after it) parses; it is refused
  // here, at the byte.
  bool trailingNul(std::size_t offset) {
    syntax_ = true;
    errorOffset_ = offset;
    error_ = "syntax error: a NUL byte after the end of the document; nothing but white space "
             "may follow it";
    return false;
  }

  json &root() { return root_; }
  bool outOfOrder() const { return outOfOrder_; }
  // A syntax error at errorOffset(), or a refusal at error path().
  bool syntaxError() const { return syntax_; }
  std::size_t errorOffset() const { return errorOffset_; }
  const std::string &error() const { return error_; }
  const std::string &errorPath() const { return errorPath_; }
  const Streamed &streamed() const { return streamed_; }

  // The place the parser has reached, as a JSON pointer.
  std::string path() const {
    std::string p;
    for (const Frame &f : frames_)
      if (f.node->is_array())
        p += "/" + std::to_string(f.count == 0 ? 0 : f.count - 1);
      else if (f.key)
        p += "/" + escapeKey(*f.key);
    return p;
  }

private:
  struct Frame {
    json *node;
    std::size_t count = 0;            // arrays: elements begun
    const std::string *key = nullptr; // objects: the key being read
    int section = -1;                 // a top-level list handed to the loader
  };

  static int sectionOf(const std::string &key) {
    for (int s = 0; s < kSectionCount; ++s)
      if (key == sectionName(s))
        return s;
    return -1;
  }

  bool fail(std::string where, std::string message) {
    errorPath_ = std::move(where);
    error_ = std::move(message);
    return false;
  }

  // Puts a value at the current place and returns it.
  json *place(json &&v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame &f = frames_.back();
    if (f.node->is_array()) {
      auto &array = f.node->get_ref<json::array_t &>();
      array.push_back(std::move(v));
      ++f.count;
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool value(json &&v) {
    place(std::move(v));
    return elementDone();
  }

  bool open(json::value_t type) {
    const bool topList = loader_ && frames_.size() == 1 && nextSection_ >= 0 &&
                         type == json::value_t::array && frames_.back().node->is_object();
    const Packed::Kind kind = type == json::value_t::array && !frames_.empty() &&
                                      frames_.back().node->is_object() && frames_.back().key
                                  ? Packed::kindOf(*frames_.back().key)
                                  : Packed::kNone;
    const bool keyList = type == json::value_t::array && !keyList_ && !frames_.empty() &&
                         frames_.back().node->is_object() && frames_.back().key &&
                         *frames_.back().key == "keys";
    json *node = place(json(type));
    if (frames_.size() >= kMaxJsonDepth)
      return fail(path(), "the document nests deeper than " + std::to_string(kMaxJsonDepth) +
                              " levels (object trees and shader lists may be at most " +
                              std::to_string(kMaxTreeDepth) + " levels deep)");
    frames_.push_back({node});
    if (topList) {
      frames_.back().section = nextSection_;
      streamed_.lists[nextSection_] = true;
    }
    if (frames_.size() == 2)
      nextSection_ = -1;
    if (keyList)
      keyList_ = node;
    // Reading the elements into a vector pushes no frames, unless the
    // array turns out to have another shape: room for the two it then
    // needs.
    if (kind != Packed::kNone && frames_.size() + 2 < kMaxJsonDepth) {
      packing_ = true;
      pack_.kind = kind;
      pack_.target = node;
      pack_.level = 0;
    }
    return true;
  }

  // ------------------------------------------------ bulk arrays

  // A number inside a bulk array; false when the array is not of its shape.
  [[gnu::always_inline]] bool packNumber(double v, bool int32) {
    Pack &p = pack_;
    if (p.level == 2) {
      if (p.cornerSize == 3)
        return false;
      p.corner[p.cornerSize++] = v;
      return true;
    }
    if (p.level != 1 || p.kind == Packed::kUVW || p.size == (p.kind == Packed::kPolygons ? 4 : 3) ||
        (p.kind == Packed::kPolygons && !int32))
      return false;
    p.values[p.size++] = v;
    return true;
  }

  [[gnu::always_inline]] bool packOpen() {
    Pack &p = pack_;
    if (p.level == 0) {
      p.level = 1;
      p.size = 0;
      p.corners = 0;
      ++frames_.back().count;
      return true;
    }
    if (p.level == 1 && p.kind == Packed::kUVW && p.corners < 4) {
      p.level = 2;
      p.cornerSize = 0;
      return true;
    }
    return false;
  }

  // The end of a corner, an element or the array; false when it does not
  // have the shape, or at the end of the array (which then closes as any).
  bool packClose() {
    Pack &p = pack_;
    if (p.level == 2) {
      if (p.cornerSize < 2)
        return false;
      p.uvw[p.corners++] = {p.corner[0], p.corner[1], p.cornerSize == 3 ? p.corner[2] : 0.0};
      p.level = 1;
      return true;
    }
    if (p.level == 1) {
      auto narrow = [](const Vector &v) {
        return Vector32{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
      };
      const double *v = p.values;
      switch (p.kind) {
      case Packed::kPoints:
      case Packed::kNormals:
        if (p.size != 3)
          return false;
        if (p.kind == Packed::kPoints)
          p.points.push_back({v[0], v[1], v[2]});
        else
          p.normals.push_back(narrow({v[0], v[1], v[2]}));
        break;
      case Packed::kPolygons: {
        if (p.size < 3)
          return false;
        auto i = [&](int k) { return static_cast<std::int32_t>(v[k]); };
        p.polygons.push_back({i(0), i(1), i(2), p.size == 4 ? i(3) : i(2)});
        break;
      }
      default:
        if (p.corners < 3)
          return false;
        p.uvwCorners.push_back({narrow(p.uvw[0]), narrow(p.uvw[1]), narrow(p.uvw[2]),
                                narrow(p.uvw[p.corners == 4 ? 3 : 2])});
        break;
      }
      p.level = 0;
      return true;
    }
    // The whole array has the shape: the loader takes the vector.
    const json *target = p.target;
    switch (p.kind) {
    case Packed::kPoints:
      packed_.points[target] = std::move(p.points);
      break;
    case Packed::kNormals:
      packed_.normals[target] = std::move(p.normals);
      break;
    case Packed::kPolygons:
      packed_.polygons[target] = std::move(p.polygons);
      break;
    default:
      packed_.uvw[target] = std::move(p.uvwCorners);
      break;
    }
    p.clear();
    packing_ = false;
    return false;
  }

  // A bulk array that turns out to have another shape: what was read goes
  // into the tree as JSON values, and the parse goes on from there as for
  // any array. Always true, so that the event goes on.
  bool unpack() {
    if (!packing_)
      return true;
    packing_ = false;
    Pack &p = pack_;
    auto &array = p.target->get_ref<json::array_t &>();
    auto triple = [](double x, double y, double z) { return json::array({x, y, z}); };
    for (const Vector &v : p.points)
      array.push_back(triple(v.x, v.y, v.z));
    for (const Vector32 &v : p.normals)
      array.push_back(triple(v.x, v.y, v.z));
    for (const Polygon &q : p.polygons)
      array.push_back(json::array({q.a, q.b, q.c, q.d}));
    for (const UVWCorners32 &c : p.uvwCorners)
      array.push_back(json::array({triple(c.a.x, c.a.y, c.a.z), triple(c.b.x, c.b.y, c.b.z),
                                   triple(c.c.x, c.c.y, c.c.z), triple(c.d.x, c.d.y, c.d.z)}));
    if (p.level >= 1) {
      // The element being read, and the corner being read in it.
      array.push_back(json::array());
      json &element = array.back();
      auto &values = element.get_ref<json::array_t &>();
      for (int k = 0; k < p.corners; ++k)
        values.push_back(triple(p.uvw[k].x, p.uvw[k].y, p.uvw[k].z));
      for (int k = 0; k < p.size; ++k)
        values.push_back(p.kind == Packed::kPolygons ? json(static_cast<std::int64_t>(p.values[k]))
                                                     : json(p.values[k]));
      frames_.push_back({&element, values.size()});
      if (p.level == 2) {
        values.push_back(json::array());
        json &corner = values.back();
        for (int k = 0; k < p.cornerSize; ++k)
          corner.push_back(p.corner[k]);
        ++frames_.back().count;
        frames_.push_back({&corner, static_cast<std::size_t>(p.cornerSize)});
      }
    }
    p.clear();
    return true;
  }

  bool close() {
    if (keyList_ && frames_.back().node == keyList_) {
      packed_.keys[keyList_] = std::move(keys_);
      keys_ = {};
      keyList_ = nullptr;
    }
    frames_.pop_back();
    return elementDone();
  }

  // A finished element of a list of track keys: into the vector when it has
  // the shape of a key, else the keys read so far go back into the tree
  // before it and the list is read as any.
  void takeKey() {
    auto &array = keyList_->get_ref<json::array_t &>();
    const json &e = array.back();
    const json *time = nullptr, *value = nullptr;
    if (e.is_array() && e.size() == 2) {
      time = &e[0];
      value = &e[1];
    } else if (e.is_object() && e.size() == 2 && e.contains("time") && e.contains("value")) {
      time = &e["time"];
      value = &e["value"];
    }
    if (time && value->is_number()) {
      if (time->is_number()) {
        keys_.push_back({time->get<double>(), 1.0, value->get<double>()});
        array.pop_back();
        return;
      }
      if (time->is_array() && time->size() == 2 && (*time)[0].is_number() &&
          (*time)[1].is_number()) {
        keys_.push_back({(*time)[0].get<double>(), (*time)[1].get<double>(), value->get<double>()});
        array.pop_back();
        return;
      }
    }
    json other = std::move(array.back());
    array.pop_back();
    array.reserve(keys_.size() + 1);
    for (const Packed::Key &k : keys_)
      array.push_back(json::array({json::array({k.numerator, k.denominator}), k.value}));
    array.push_back(std::move(other));
    keys_ = {};
    keyList_ = nullptr;
  }

  // After a value is complete: hands a finished element of a top-level list
  // to the loader. A refusal there is kept until the whole text has parsed,
  // so that a syntax error anywhere comes first, as it would loading the
  // whole tree.
  bool elementDone() {
    if (keyList_ && !frames_.empty() && frames_.back().node == keyList_) {
      takeKey();
      return true;
    }
    if (frames_.empty() || frames_.back().section < 0)
      return true;
    Frame &f = frames_.back();
    auto &array = f.node->get_ref<json::array_t &>();
    if (!streamed_.failure) {
      try {
        loader_->element(f.section, array.back(), f.count - 1);
      } catch (const Fail &e) {
        streamed_.failure = e;
      } catch (const std::bad_alloc &) {
        dismantle(array.back());
        streamed_.failure = Fail{path(), kNoMemory};
      }
      if (streamed_.failure)
        streamed_.failedSection = f.section;
    }
    array.pop_back();
    packed_.clear();
    return true;
  }

  // A bulk array being read: its kind, where it is in the tree, how deep
  // the parser is inside it (0 between elements, 1 in an element, 2 in a
  // UVW corner) and what it has read.
  struct Pack {
    Packed::Kind kind = Packed::kNone;
    json *target = nullptr;
    int level = 0;
    double values[4] = {};
    int size = 0;
    Vector uvw[4];
    int corners = 0;
    double corner[3] = {};
    int cornerSize = 0;
    std::vector<Vector> points;
    std::vector<Vector32> normals;
    std::vector<Polygon> polygons;
    std::vector<UVWCorners32> uvwCorners;
    void clear() {
      points = {};
      normals = {};
      polygons = {};
      uvwCorners = {};
    }
  };

  // Address space set aside (never touched) for the message when memory
  // runs out.
  std::unique_ptr<char[]> spare_{new char[std::size_t{1} << 20]};
  ElementSink *loader_;
  Packed &packed_;
  // The list of track keys being read, and its keys.
  json *keyList_ = nullptr;
  std::vector<Packed::Key> keys_;
  bool packing_ = false;
  Pack pack_;
  json root_;
  std::vector<Frame> frames_;
  json *slot_ = nullptr;
  int nextSection_ = -1, lastSection_ = -1;
  bool outOfOrder_ = false;
  Streamed streamed_;
  bool syntax_ = false;
  std::size_t errorOffset_ = 0;
  std::string error_, errorPath_;
};

DocumentParser::DocumentParser(ElementSink *sink, Packed &packed)
    : builder_(std::make_unique<TreeBuilder>(sink, packed)) {}
DocumentParser::~DocumentParser() = default;
bool DocumentParser::parse(const std::string &text) {
  if (!json::sax_parse(text, builder_.get()))
    return false;
  // The parse ended at the end of the text or at a NUL byte after the value.
  const std::size_t nul = text.find('\0');
  return nul == std::string::npos || builder_->trailingNul(nul);
}
std::string DocumentParser::abandon() noexcept {
  return builder_->abandon();
}
json &DocumentParser::root() {
  return builder_->root();
}
bool DocumentParser::outOfOrder() const {
  return builder_->outOfOrder();
}
bool DocumentParser::syntaxError() const {
  return builder_->syntaxError();
}
std::size_t DocumentParser::errorOffset() const {
  return builder_->errorOffset();
}
const std::string &DocumentParser::error() const {
  return builder_->error();
}
const std::string &DocumentParser::errorPath() const {
  return builder_->errorPath();
}
const Streamed &DocumentParser::streamed() const {
  return builder_->streamed();
}
std::string DocumentParser::path() const {
  return builder_->path();
}

} // namespace memhost::jsonload

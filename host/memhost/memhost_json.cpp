#include "memhost_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace memhost {

namespace {

using json = nlohmann::json;

// JSON nesting allowed by the parser. An object tree of kMaxTreeDepth levels
// needs about twice as many JSON levels; deeper input is refused before it
// is looked at.
constexpr std::size_t kMaxJsonDepth = 2 * kMaxTreeDepth + 64;

// A refusal: where and why.
struct Fail {
  std::string path;
  std::string message;
};

std::string escapeKey(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::string at(const std::string &path, const std::string &key) {
  return path + "/" + escapeKey(key);
}
std::string at(const std::string &path, std::size_t index) {
  return path + "/" + std::to_string(index);
}

std::string inQuotes(const std::string &s) {
  return "\"" + s + "\"";
}

const char *typeName(const json &j) {
  switch (j.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return "a boolean";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned:
    return "an integer";
  case json::value_t::number_float:
    return "a floating-point number";
  case json::value_t::string:
    return "a string";
  case json::value_t::array:
    return "an array";
  case json::value_t::object:
    return "an object";
  default:
    return "an unsupported value";
  }
}

[[noreturn]] void expected(const json &j, const std::string &path, const std::string &what) {
  std::string found = typeName(j);
  if (j.is_array())
    found += " of " + std::to_string(j.size()) + (j.size() == 1 ? " element" : " elements");
  throw Fail{path, "expected " + what + ", found " + found};
}

// ---------------------------------------------------------------- plain values

void requireObject(const json &j, const std::string &path) {
  if (!j.is_object())
    expected(j, path, "an object");
}

void requireArray(const json &j, const std::string &path) {
  if (!j.is_array())
    expected(j, path, "an array");
}

// Refuses every key of `j` that is not in `allowed` (at most 64); returns
// which of them `j` has, bit i for allowed[i].
std::uint64_t allowKeys(const json &j, const std::string &path,
                        std::initializer_list<const char *> allowed) {
  requireObject(j, path);
  std::uint64_t present = 0;
  for (const auto &[key, value] : j.get_ref<const json::object_t &>()) {
    bool ok = false;
    std::uint64_t bit = 1;
    for (const char *a : allowed) {
      if (key == a) {
        ok = true;
        present |= bit;
        break;
      }
      bit <<= 1;
    }
    if (!ok) {
      std::string list;
      for (const char *a : allowed)
        list += (list.empty() ? "" : ", ") + std::string(a);
      throw Fail{at(path, key), "unknown key " + inQuotes(key) + " (allowed here: " + list + ")"};
    }
  }
  return present;
}

double number(const json &j, const std::string &path) {
  if (!j.is_number())
    expected(j, path, "a number");
  const double v = j.get<double>();
  if (!std::isfinite(v))
    throw Fail{path, "the number is not finite"};
  return v;
}

std::int64_t integer(const json &j, const std::string &path, std::int64_t lo, std::int64_t hi) {
  if (!j.is_number_integer() && !j.is_number_unsigned())
    expected(j, path, "an integer");
  if (j.is_number_unsigned() &&
      j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Fail{path, "the integer is out of range (" + std::to_string(lo) + " to " +
                         std::to_string(hi) + ")"};
  const std::int64_t v = j.get<std::int64_t>();
  if (v < lo || v > hi)
    throw Fail{path, "the integer " + std::to_string(v) + " is out of range (" +
                         std::to_string(lo) + " to " + std::to_string(hi) + ")"};
  return v;
}

std::int32_t int32(const json &j, const std::string &path) {
  return static_cast<std::int32_t>(integer(j, path, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));
}

std::string text(const json &j, const std::string &path) {
  if (!j.is_string())
    expected(j, path, "a string");
  return j.get<std::string>();
}

bool boolean(const json &j, const std::string &path) {
  if (!j.is_boolean())
    expected(j, path, "true or false");
  return j.get<bool>();
}

Vector vector3(const json &j, const std::string &path) {
  if (!j.is_array() || j.size() != 3)
    expected(j, path, "an array of 3 numbers");
  return {number(j[0], at(path, 0)), number(j[1], at(path, 1)), number(j[2], at(path, 2))};
}

// [u, v] or [u, v, w].
Vector uvw(const json &j, const std::string &path) {
  if (!j.is_array() || (j.size() != 2 && j.size() != 3))
    expected(j, path, "an array of 2 or 3 numbers");
  return {number(j[0], at(path, 0)), number(j[1], at(path, 1)),
          j.size() == 3 ? number(j[2], at(path, 2)) : 0.0};
}

// 12 numbers (offset, X, Y, Z axes) or {"offset", "x", "y", "z"}.
Matrix matrix(const json &j, const std::string &path) {
  Matrix m;
  if (j.is_array()) {
    if (j.size() != 12)
      expected(j, path, "an array of 12 numbers (offset, X axis, Y axis, Z axis)");
    double v[12];
    for (std::size_t i = 0; i < 12; ++i)
      v[i] = number(j[i], at(path, i));
    m.off = {v[0], v[1], v[2]};
    m.v1 = {v[3], v[4], v[5]};
    m.v2 = {v[6], v[7], v[8]};
    m.v3 = {v[9], v[10], v[11]};
    return m;
  }
  if (!j.is_object())
    expected(j, path, "an array of 12 numbers or an object with offset, x, y and z");
  allowKeys(j, path, {"offset", "x", "y", "z"});
  if (j.contains("offset"))
    m.off = vector3(j["offset"], at(path, "offset"));
  if (j.contains("x"))
    m.v1 = vector3(j["x"], at(path, "x"));
  if (j.contains("y"))
    m.v2 = vector3(j["y"], at(path, "y"));
  if (j.contains("z"))
    m.v3 = vector3(j["z"], at(path, "z"));
  return m;
}

// Seconds, or [numerator, denominator].
Time timeValue(const json &j, const std::string &path) {
  if (j.is_array()) {
    if (j.size() != 2)
      expected(j, path, "seconds or an array [numerator, denominator]");
    return Time(number(j[0], at(path, 0)), number(j[1], at(path, 1)));
  }
  if (!j.is_number())
    expected(j, path, "seconds or an array [numerator, denominator]");
  return Time(number(j, path), 1.0);
}

// ---------------------------------------------------------------- names and aliases

struct Named {
  const char *name;
  std::int32_t id;
};

std::int32_t namedInt(const json &j, const std::string &path, std::initializer_list<Named> names,
                      const char *what) {
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    for (const Named &n : names)
      if (s == n.name)
        return n.id;
    std::string list;
    for (const Named &n : names)
      list += (list.empty() ? "" : ", ") + std::string(n.name);
    throw Fail{path, "unknown " + std::string(what) + " " + inQuotes(s) +
                         " (use a number or one of: " + list + ")"};
  }
  if (!j.is_number_integer() && !j.is_number_unsigned())
    expected(j, path, std::string("a ") + what + " name or number");
  return int32(j, path);
}

const std::initializer_list<Named> kObjectTypes = {{"polygon", hostapi::kObjectPolygon},
                                                   {"light", hostapi::kObjectLight},
                                                   {"camera", hostapi::kObjectCamera},
                                                   {"hair", hostapi::kObjectHair},
                                                   {"null", hostapi::kObjectNull}};
const std::initializer_list<Named> kTagTypes = {{"texture", hostapi::kTagTexture},
                                                {"uvw", hostapi::kTagUVW},
                                                {"selection", hostapi::kTagPolygonSelection},
                                                {"normal", hostapi::kTagNormal},
                                                {"hair_material", hostapi::kTagHairMaterial}};
const std::initializer_list<Named> kMaterialTypes = {{"standard", hostapi::kMaterialStandard},
                                                     {"hair", hostapi::kMaterialHair}};
const std::initializer_list<Named> kShaderTypes = {{"color", hostapi::kShaderColor},
                                                   {"bitmap", hostapi::kShaderBitmap},
                                                   {"gradient", hostapi::kShaderGradient},
                                                   {"gradient_alt", hostapi::kShaderGradientAlt}};
const std::initializer_list<Named> kChannels = {{"color", hostapi::kChannelColor},
                                                {"luminance", hostapi::kChannelLuminance},
                                                {"reflection", hostapi::kChannelReflection},
                                                {"alpha", hostapi::kChannelAlpha},
                                                {"specular", hostapi::kChannelSpecular},
                                                {"specular_color", hostapi::kChannelSpecularColor}};
const std::initializer_list<Named> kDescLevel0 = {{"position", hostapi::kDescPosition},
                                                  {"rotation", hostapi::kDescRotation},
                                                  {"scale", hostapi::kDescScale}};
const std::initializer_list<Named> kDescLevel1 = {
    {"x", hostapi::kDescX}, {"y", hostapi::kDescY}, {"z", hostapi::kDescZ}};

enum class Kind { Any, Int, Float, Vector, String, Filename, Link, Gradient };

struct Alias {
  const char *name;
  std::int32_t id;
  Kind kind;
};

// Parameter names by node kind; `type` 0 applies to every node of the kind.
struct AliasTable {
  std::int32_t type;
  std::vector<Alias> aliases;
};

const std::vector<AliasTable> kObjectAliases = {
    {0,
     {{"editor_visibility", hostapi::kObjEditorVisibility, Kind::Int},
      {"render_visibility", hostapi::kObjRenderVisibility, Kind::Int},
      {"use_color", hostapi::kObjUseColor, Kind::Int},
      {"color", hostapi::kObjColor, Kind::Vector}}},
    {hostapi::kObjectCamera, {{"fov", hostapi::kCameraFov, Kind::Float}}},
    {hostapi::kObjectLight,
     {{"light_color", hostapi::kLightColor, Kind::Vector},
      {"brightness", hostapi::kLightBrightness, Kind::Float},
      {"light_type", hostapi::kLightKind, Kind::Int},
      {"area_size_x", hostapi::kLightAreaSizeX, Kind::Float},
      {"area_size_y", hostapi::kLightAreaSizeY, Kind::Float},
      {"area_size_z", hostapi::kLightAreaSizeZ, Kind::Float},
      {"photometric", hostapi::kLightPhotometric, Kind::Int},
      {"photometric_unit", hostapi::kLightPhotometricUnit, Kind::Int},
      {"photometric_intensity", hostapi::kLightPhotometricIntensity, Kind::Float}}},
};
const std::vector<AliasTable> kTagAliases = {
    {hostapi::kTagTexture,
     {{"offset_u", hostapi::kTexOffsetU, Kind::Float},
      {"offset_v", hostapi::kTexOffsetV, Kind::Float},
      {"tiles_u", hostapi::kTexTilesU, Kind::Float},
      {"tiles_v", hostapi::kTexTilesV, Kind::Float},
      {"projection", hostapi::kTexProjection, Kind::Int},
      {"selection", hostapi::kTexRestriction, Kind::String},
      {"wrap", hostapi::kTexWrap, Kind::Int}}},
    {hostapi::kTagHairMaterial, {{"material", hostapi::kHairTagMaterial, Kind::Link}}},
};
const std::vector<AliasTable> kMaterialAliases = {
    {hostapi::kMaterialStandard,
     {{"color", hostapi::kMatColor, Kind::Vector},
      {"brightness", hostapi::kMatColorBrightness, Kind::Float},
      {"color_shader", hostapi::kMatColorShader, Kind::Link},
      {"luminance_color", hostapi::kMatLuminanceColor, Kind::Vector},
      {"luminance_shader", hostapi::kMatLuminanceShader, Kind::Link},
      {"specular_color", hostapi::kMatSpecularColor, Kind::Vector}}},
    {hostapi::kMaterialHair,
     {{"root_radius", hostapi::kHairRootRadius, Kind::Float},
      {"tip_radius", hostapi::kHairTipRadius, Kind::Float},
      {"color_shader", hostapi::kHairColorShader, Kind::Link},
      {"color_gradient", hostapi::kHairColorGradient, Kind::Gradient}}},
};
const std::vector<AliasTable> kShaderAliases = {
    {hostapi::kShaderColor, {{"color", hostapi::kShaderColorValue, Kind::Vector}}},
    {hostapi::kShaderBitmap, {{"file", hostapi::kShaderBitmapFile, Kind::Filename}}},
    {hostapi::kShaderGradient, {{"gradient", hostapi::kShaderGradientData, Kind::Gradient}}},
    {hostapi::kShaderGradientAlt, {{"gradient", hostapi::kShaderGradientAltData, Kind::Gradient}}},
};
const std::vector<AliasTable> kLayerAliases = {
    {0,
     {{"visible_a", hostapi::kLayerVisibleA, Kind::Int},
      {"visible_b", hostapi::kLayerVisibleB, Kind::Int},
      {"color", hostapi::kLayerColor, Kind::Vector}}},
};
const std::vector<AliasTable> kTrackAliases = {
    {0, {{"enabled", hostapi::kTrackEnabled, Kind::Int}}},
};

// The id and kind of a parameter key: a decimal id or a name of the tables.
std::pair<std::int32_t, Kind> paramKey(const std::string &key, const std::string &path,
                                       const std::vector<AliasTable> &tables, std::int32_t type) {
  auto known = [&](auto match) -> const Alias * {
    for (const AliasTable &t : tables)
      if (t.type == 0 || t.type == type)
        for (const Alias &a : t.aliases)
          if (match(a))
            return &a;
    return nullptr;
  };
  const bool numeric = !key.empty() && key.size() <= 11 &&
                       std::all_of(key.begin() + (key[0] == '-' ? 1 : 0), key.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       key != "-";
  if (numeric) {
    const long long id = std::stoll(key);
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max())
      throw Fail{path, "parameter id " + key + " is out of range"};
    const Alias *a = known([&](const Alias &x) { return x.id == id; });
    return {static_cast<std::int32_t>(id), a ? a->kind : Kind::Any};
  }
  if (const Alias *a = known([&](const Alias &x) { return key == x.name; }))
    return {a->id, a->kind};
  std::string list;
  for (const AliasTable &t : tables)
    if (t.type == 0 || t.type == type)
      for (const Alias &a : t.aliases)
        list += (list.empty() ? "" : ", ") + std::string(a.name);
  throw Fail{path, "unknown parameter name " + inQuotes(key) + " (use a numeric id" +
                       (list.empty() ? std::string() : " or one of: " + list) + ")"};
}

// ---------------------------------------------------------------- bulk arrays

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

// ---------------------------------------------------------------- the loader

// The nodes of one of the document's lists by name and by address, made on
// first use: references are resolved once every node exists.
template <class T> struct ListIndex {
  std::unordered_map<std::string, T *> byName; // null: more than one has the name
  std::unordered_map<const hostapi::Node *, T *> members;
  bool built = false;

  ListIndex &of(const std::vector<T *> &list) {
    if (!built) {
      for (T *n : list) {
        members.emplace(n, n);
        auto [it, inserted] = byName.emplace(n->name(), n);
        if (!inserted)
          it->second = nullptr;
      }
      built = true;
    }
    return *this;
  }
  T *member(const std::vector<T *> &list, const hostapi::Node *n) {
    of(list);
    const auto it = members.find(n);
    return it == members.end() ? nullptr : it->second;
  }
};

class Loader {
public:
  Loader(MemDocument &doc, std::string baseFolder, Packed &packed)
      : doc_(doc), baseFolder_(std::move(baseFolder)), packed_(packed) {}

  // The top-level lists, in the order the document is built.
  enum Section { kLayers, kMaterials, kObjects, kSectionCount };
  static const char *sectionName(int s) {
    static const char *const names[] = {"layers", "materials", "objects"};
    return names[s];
  }

  // One element of a top-level list.
  void element(int section, const json &j, std::size_t index) {
    const std::string path = at(std::string("/") + sectionName(section), index);
    switch (section) {
    case kLayers:
      layer(j, path);
      break;
    case kMaterials:
      material(j, path);
      break;
    default: {
      auto [type, name] = header(j, path, kObjectTypes, "object type");
      MemObject &o = doc_.addObject(type, name);
      object(o, j, path, 1);
    }
    }
  }

  // What the parser handed over element by element already: which lists,
  // and the first refusal met in them (in a list of that section).
  struct Streamed {
    bool lists[kSectionCount] = {};
    std::optional<Fail> failure;
    int failedSection = -1;
  };

  // The rest of the document, checked in the same order as a document
  // loaded all at once, so the first problem named is the same.
  void finish(const json &root, const Streamed &streamed) {
    allowKeys(root, "",
              {"version", "name", "folder", "time", "start_time", "objects", "materials", "layers",
               "selection"});
    if (root.contains("version") && integer(root["version"], "/version", 1, 1) != 1)
      throw Fail{"/version", "unsupported version"};
    if (root.contains("name"))
      doc_.setFileName(text(root["name"], "/name"));
    if (root.contains("folder")) {
      std::string folder = text(root["folder"], "/folder");
      if (!folder.empty() && folder[0] != '/' && !baseFolder_.empty())
        folder = (std::filesystem::path(baseFolder_) / folder).lexically_normal().string();
      doc_.setFolder(folder);
    }
    if (root.contains("time"))
      doc_.setTime(timeValue(root["time"], "/time"));
    if (root.contains("start_time"))
      doc_.setStartTime(timeValue(root["start_time"], "/start_time"));

    for (int s = 0; s < kSectionCount; ++s) {
      if (streamed.lists[s]) {
        if (streamed.failure && streamed.failedSection == s)
          throw *streamed.failure;
        continue;
      }
      const char *name = sectionName(s);
      if (!root.contains(name))
        continue;
      const json &list = root[name];
      requireArray(list, std::string("/") + name);
      for (std::size_t i = 0; i < list.size(); ++i)
        element(s, list[i], i);
    }
    // References are resolved once every node exists, so they may point
    // forward.
    for (auto &resolve : pending_)
      resolve();
    if (root.contains("selection")) {
      const json &list = root["selection"];
      requireArray(list, "/selection");
      for (std::size_t i = 0; i < list.size(); ++i)
        doc_.select(selectionEntry(list[i], at("/selection", i)));
    }
  }

private:
  // "type" (required) and "name" of a node.
  std::pair<std::int32_t, std::string> header(const json &j, const std::string &path,
                                              std::initializer_list<Named> types,
                                              const char *what) {
    requireObject(j, path);
    if (!j.contains("type"))
      throw Fail{path, "the " + std::string(what) + " is missing (key \"type\")"};
    const std::int32_t type = namedInt(j["type"], at(path, "type"), types, what);
    std::string name = j.contains("name") ? text(j["name"], at(path, "name")) : std::string();
    return {type, name};
  }

  template <class N> void common(N &node, const json &j, const std::string &path) {
    if (j.contains("guid"))
      node.setGuid(static_cast<std::uint64_t>(
          integer(j["guid"], at(path, "guid"), 0, std::numeric_limits<std::int64_t>::max())));
  }

  template <class N>
  void params(N &node, const json &j, const std::string &path,
              const std::vector<AliasTable> &tables) {
    if (!j.contains("params"))
      return;
    const json &p = j["params"];
    const std::string ppath = at(path, "params");
    requireObject(p, ppath);
    for (const auto &item : p.items()) {
      const std::string vpath = at(ppath, item.key());
      auto [id, kind] = paramKey(item.key(), vpath, tables, node.getType());
      param(node, id, kind, item.value(), vpath);
    }
  }

  // One parameter value, of a known kind or inferred from the JSON value.
  template <class N>
  void param(N &node, std::int32_t id, Kind kind, const json &v, const std::string &path) {
    static const std::initializer_list<std::pair<const char *, Kind>> typed = {
        {"int", Kind::Int},          {"float", Kind::Float},   {"vector", Kind::Vector},
        {"string", Kind::String},    {"file", Kind::Filename}, {"link", Kind::Link},
        {"gradient", Kind::Gradient}};
    const json *value = &v;
    std::string vpath = path;
    if (v.is_object()) {
      // {"<kind>": value}
      if (v.size() != 1)
        throw Fail{path, "a typed value is an object with exactly one of the keys int, float, "
                         "vector, string, file, link, gradient"};
      const std::string key = v.begin().key();
      Kind given = Kind::Any;
      for (const auto &[name, k] : typed)
        if (key == name)
          given = k;
      if (given == Kind::Any)
        throw Fail{at(path, key), "unknown value kind " + inQuotes(key) +
                                      " (int, float, vector, string, file, link, gradient)"};
      if (kind != Kind::Any && kind != given)
        throw Fail{at(path, key), "this parameter does not hold a " + key + " value"};
      kind = given;
      value = &v.begin().value();
      vpath = at(path, key);
    }
    if (kind == Kind::Any) {
      switch (value->type()) {
      case json::value_t::boolean:
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        kind = Kind::Int;
        break;
      case json::value_t::number_float:
        kind = Kind::Float;
        break;
      case json::value_t::string:
        kind = Kind::String;
        break;
      case json::value_t::null:
        kind = Kind::Link;
        break;
      case json::value_t::array:
        kind = Kind::Vector;
        break;
      default:
        expected(*value, vpath, "a parameter value");
      }
    }
    switch (kind) {
    case Kind::Int:
      node.setInt(id, value->is_boolean() ? (value->get<bool>() ? 1 : 0) : int32(*value, vpath));
      break;
    case Kind::Float:
      node.setFloat(id, number(*value, vpath));
      break;
    case Kind::Vector:
      node.setVector(id, vector3(*value, vpath));
      break;
    case Kind::String:
      node.setString(id, text(*value, vpath));
      break;
    case Kind::Filename:
      node.setFilename(id, text(*value, vpath));
      break;
    case Kind::Link: {
      node.setLink(id, nullptr);
      if (!value->is_null()) {
        const std::string ref = text(*value, vpath);
        N *target = &node;
        pending_.push_back(
            [this, target, id, ref, vpath] { target->setLink(id, pointer(ref, vpath)); });
      }
      break;
    }
    case Kind::Gradient:
      node.setGradient(id, knots(*value, vpath));
      break;
    case Kind::Any:
      break;
    }
  }

  std::vector<MemGradient::Knot> knots(const json &j, const std::string &path) {
    requireArray(j, path);
    std::vector<MemGradient::Knot> out;
    for (std::size_t i = 0; i < j.size(); ++i) {
      const std::string kpath = at(path, i);
      MemGradient::Knot k;
      if (j[i].is_array()) {
        k.color = vector3(j[i], kpath);
      } else {
        allowKeys(j[i], kpath, {"color", "position"});
        if (!j[i].contains("color"))
          throw Fail{kpath, "a knot needs a \"color\""};
        k.color = vector3(j[i]["color"], at(kpath, "color"));
        if (j[i].contains("position"))
          k.position = number(j[i]["position"], at(kpath, "position"));
      }
      out.push_back(k);
    }
    return out;
  }

  // A JSON pointer to a node of this document.
  hostapi::Node *pointer(const std::string &ref, const std::string &path) {
    if (ref.empty() || ref[0] != '/')
      throw Fail{path, "a link is a JSON pointer to a node of this document, such as "
                       "/materials/0/shaders/1; found " +
                           inQuotes(ref)};
    if (hostapi::Node *n = nodeAt(ref))
      return n;
    throw Fail{path, "the link " + inQuotes(ref) + " does not point at a node of this document"};
  }

  // The node a JSON pointer names, found by walking the document the way
  // the loader built it (every node at the place of its JSON object); null
  // when it names none.
  hostapi::Node *nodeAt(const std::string &ref) const {
    std::size_t pos = 0;
    // The next step of the pointer, "" at its end.
    auto step = [&]() -> std::string_view {
      if (pos >= ref.size())
        return {};
      const std::size_t end = std::min(ref.find('/', pos + 1), ref.size());
      std::string_view s(ref.data() + pos + 1, end - pos - 1);
      pos = end;
      return s;
    };
    // The element of `list` the next step names, by its index written as
    // the loader writes it (no sign, no leading zeros).
    auto element = [&](const auto &list) -> typename std::decay_t<decltype(list)>::value_type {
      const std::string_view s = step();
      if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0') ||
          !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      const std::size_t i = std::stoull(std::string(s));
      return i < list.size() ? list[i] : nullptr;
    };
    const std::string_view top = step();
    if (top == "layers") {
      MemLayer *l = element(doc_.layers());
      return l && pos == ref.size() ? l : nullptr;
    }
    if (top == "materials") {
      MemMaterial *m = element(doc_.materials());
      if (!m || pos == ref.size())
        return m;
      if (step() != "shaders")
        return nullptr;
      MemShader *sh = element(m->shaders());
      while (sh && pos < ref.size())
        sh = step() == "children" ? element(sh->children()) : nullptr;
      return sh;
    }
    if (top != "objects")
      return nullptr;
    MemObject *o = element(doc_.objects());
    while (o && pos < ref.size()) {
      const std::string_view s = step();
      if (s == "children")
        o = element(o->children());
      else if (s == "cache")
        o = o->cache();
      else if (s == "deform_cache")
        o = o->deformCache();
      else if (s == "tags" || s == "tracks") {
        hostapi::Node *n = s == "tags" ? static_cast<hostapi::Node *>(element(o->tags()))
                                       : static_cast<hostapi::Node *>(element(o->tracks()));
        return pos == ref.size() ? n : nullptr;
      } else
        return nullptr;
    }
    return o;
  }

  // A material or layer reference: an index, a unique name or a JSON pointer.
  template <class T>
  hostapi::Node *reference(const json &j, const std::string &path, const std::vector<T *> &list,
                           ListIndex<T> &index, const char *what, const char *listName) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      const std::int64_t i = integer(j, path, 0, std::numeric_limits<std::int32_t>::max());
      if (static_cast<std::size_t>(i) >= list.size())
        throw Fail{path, "index " + std::to_string(i) + " is out of range: the document has " +
                             std::to_string(list.size()) + " " + listName};
      return list[static_cast<std::size_t>(i)];
    }
    const std::string s = text(j, path);
    if (!s.empty() && s[0] == '/')
      return pointer(s, path);
    const auto it = index.of(list).byName.find(s);
    if (it == index.byName.end())
      throw Fail{path, "no " + std::string(what) + " is named " + inQuotes(s)};
    if (!it->second)
      throw Fail{path, "more than one " + std::string(what) + " is named " + inQuotes(s) +
                           "; use an index or a JSON pointer"};
    return it->second;
  }

  hostapi::Node *selectionEntry(const json &j, const std::string &path) {
    const std::string s = text(j, path);
    if (!s.empty() && s[0] == '/')
      return pointer(s, path);
    if (!treeNamesBuilt_) {
      // The top-level objects and every child, in and below caches too,
      // but not the cache objects themselves (the second of each pair: the
      // object counts by its name).
      std::vector<std::pair<MemObject *, bool>> stack;
      for (MemObject *o : doc_.objects())
        stack.emplace_back(o, true);
      while (!stack.empty()) {
        const auto [o, named] = stack.back();
        stack.pop_back();
        if (named) {
          auto [it, inserted] = treeNames_.emplace(o->name(), o);
          if (!inserted)
            it->second = nullptr;
        }
        for (MemObject *child : o->children())
          stack.emplace_back(child, true);
        for (MemObject *cache : {o->cache(), o->deformCache()})
          if (cache)
            stack.emplace_back(cache, false);
      }
      treeNamesBuilt_ = true;
    }
    auto it = treeNames_.find(s);
    if (it == treeNames_.end())
      throw Fail{path, "no object of the tree is named " + inQuotes(s)};
    if (!it->second)
      throw Fail{path, "more than one object is named " + inQuotes(s) + "; use a JSON pointer"};
    return it->second;
  }

  void layer(const json &j, const std::string &path) {
    allowKeys(j, path, {"name", "guid", "params"});
    MemLayer &l = doc_.addLayer(j.contains("name") ? text(j["name"], at(path, "name")) : "");
    common(l, j, path);
    params(l, j, path, kLayerAliases);
  }

  void material(const json &j, const std::string &path) {
    auto [type, name] = header(j, path, kMaterialTypes, "material type");
    allowKeys(j, path, {"type", "name", "guid", "params", "channels", "data", "shaders"});
    MemMaterial &m = doc_.addMaterial(type, name);
    common(m, j, path);
    params(m, j, path, kMaterialAliases);
    if (j.contains("channels")) {
      const std::string cpath = at(path, "channels");
      requireObject(j["channels"], cpath);
      for (const auto &item : j["channels"].items()) {
        const std::string kpath = at(cpath, item.key());
        std::int32_t channel = -1;
        for (const Named &n : kChannels)
          if (item.key() == n.name)
            channel = n.id;
        if (channel < 0) {
          const std::string &k = item.key();
          const bool digits =
              !k.empty() && k.size() <= 2 &&
              std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
          if (!digits || std::stoi(k) > 63)
            throw Fail{kpath, "unknown channel " + inQuotes(k) +
                                  " (color, luminance, reflection, alpha, specular, "
                                  "specular_color, or a number from 0 to 63)"};
          channel = std::stoi(k);
        }
        m.setChannel(channel, boolean(item.value(), kpath));
      }
    }
    if (j.contains("data")) {
      const std::string dpath = at(path, "data");
      requireObject(j["data"], dpath);
      for (const auto &item : j["data"].items()) {
        const std::string kpath = at(dpath, item.key());
        auto [id, kind] = paramKey(item.key(), kpath, {}, type);
        (void)kind;
        m.setDataVector(id, vector3(item.value(), kpath));
      }
    }
    if (j.contains("shaders")) {
      const json &list = j["shaders"];
      const std::string spath = at(path, "shaders");
      requireArray(list, spath);
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto [stype, sname] = header(list[i], at(spath, i), kShaderTypes, "shader type");
        shader(m.addShader(stype, sname), list[i], at(spath, i), 1);
      }
    }
  }

  void shader(MemShader &s, const json &j, const std::string &path, int depth) {
    if (depth > kMaxTreeDepth)
      throw Fail{path, "shaders nest deeper than " + std::to_string(kMaxTreeDepth) + " levels"};
    allowKeys(j, path, {"type", "name", "guid", "params", "children"});
    common(s, j, path);
    params(s, j, path, kShaderAliases);
    if (j.contains("children")) {
      const json &list = j["children"];
      const std::string cpath = at(path, "children");
      requireArray(list, cpath);
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto [type, name] = header(list[i], at(cpath, i), kShaderTypes, "shader type");
        shader(s.addChild(type, name), list[i], at(cpath, i), depth + 1);
      }
    }
  }

  void object(MemObject &o, const json &j, const std::string &path, int depth) {
    if (depth > kMaxTreeDepth)
      throw Fail{path, "the object tree (caches included) is deeper than " +
                           std::to_string(kMaxTreeDepth) + " levels"};
    // The keys in the order of the list below, so that a key's bit is its
    // place in the list.
    enum Key {
      kType,
      kName,
      kGuid,
      kPosition,
      kRotation,
      kScale,
      kRotationOrder,
      kMatrix,
      kAbsPosition,
      kAbsRotation,
      kAbsScale,
      kStateBits,
      kLayer,
      kParams,
      kPoints,
      kPolygons,
      kNormals,
      kHair,
      kTags,
      kTracks,
      kChildren,
      kCache,
      kDeformCache
    };
    const std::uint64_t present = allowKeys(
        j, path,
        {"type",           "name",   "guid",         "position",     "rotation",    "scale",
         "rotation_order", "matrix", "abs_position", "abs_rotation", "abs_scale",   "state_bits",
         "layer",          "params", "points",       "polygons",     "normals",     "hair",
         "tags",           "tracks", "children",     "cache",        "deform_cache"});
    auto has = [present](Key k) { return (present >> k & 1) != 0; };
    common(o, j, path);
    if (has(kPosition))
      o.setPosition(vector3(j["position"], at(path, "position")));
    if (has(kRotation))
      o.setRotation(vector3(j["rotation"], at(path, "rotation")));
    if (has(kScale))
      o.setScale(vector3(j["scale"], at(path, "scale")));
    if (has(kRotationOrder))
      o.setRotationOrder(static_cast<std::int32_t>(
          integer(j["rotation_order"], at(path, "rotation_order"), 0, 6)));
    if (has(kMatrix))
      o.setMatrix(matrix(j["matrix"], at(path, "matrix")));
    if (has(kAbsPosition))
      o.setAbsPosition(vector3(j["abs_position"], at(path, "abs_position")));
    if (has(kAbsRotation))
      o.setAbsRotation(vector3(j["abs_rotation"], at(path, "abs_rotation")));
    if (has(kAbsScale))
      o.setAbsScale(vector3(j["abs_scale"], at(path, "abs_scale")));
    if (has(kStateBits))
      o.setStateBits(static_cast<std::uint32_t>(
          integer(j["state_bits"], at(path, "state_bits"), 0, 0xffffffffLL)));
    if (has(kLayer)) {
      const json ref = j["layer"];
      const std::string lpath = at(path, "layer");
      MemObject *target = &o;
      if (!ref.is_null())
        pending_.push_back([this, target, ref, lpath] {
          hostapi::Node *n = reference(ref, lpath, doc_.layers(), layerIndex_, "layer", "layers");
          MemLayer *layer = layerIndex_.member(doc_.layers(), n);
          if (!layer)
            throw Fail{lpath, "the reference does not point at a layer"};
          target->setLayer(layer);
        });
    }
    if (has(kParams))
      params(o, j, path, kObjectAliases);
    if (has(kPoints) || has(kPolygons) || has(kNormals))
      geometry(o, j, path);
    if (has(kHair))
      hair(o, j["hair"], at(path, "hair"));
    if (has(kTags)) {
      const json &list = j["tags"];
      const std::string tpath = at(path, "tags");
      requireArray(list, tpath);
      for (std::size_t i = 0; i < list.size(); ++i)
        tag(o, list[i], at(tpath, i));
    }
    if (has(kTracks)) {
      const json &list = j["tracks"];
      const std::string tpath = at(path, "tracks");
      requireArray(list, tpath);
      for (std::size_t i = 0; i < list.size(); ++i)
        track(o, list[i], at(tpath, i));
    }
    if (has(kCache)) {
      const std::string cpath = at(path, "cache");
      auto [type, name] = header(j["cache"], cpath, kObjectTypes, "object type");
      object(o.makeCache(type, name), j["cache"], cpath, depth + 1);
    }
    if (has(kDeformCache)) {
      const std::string cpath = at(path, "deform_cache");
      auto [type, name] = header(j["deform_cache"], cpath, kObjectTypes, "object type");
      object(o.makeDeformCache(type, name), j["deform_cache"], cpath, depth + 1);
    }
    if (has(kChildren)) {
      const json &list = j["children"];
      const std::string cpath = at(path, "children");
      requireArray(list, cpath);
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto [type, name] = header(list[i], at(cpath, i), kObjectTypes, "object type");
        MemObject &child = o.addChild(type, name);
        object(child, list[i], at(cpath, i), depth + 1);
      }
    }
  }

  void geometry(MemObject &o, const json &j, const std::string &path) {
    if (j.contains("points")) {
      const json &list = j["points"];
      const std::string ppath = at(path, "points");
      requireArray(list, ppath);
      if (auto read = Packed::take(packed_.points, list))
        o.setPoints(std::move(*read));
      else {
        std::vector<Vector> points;
        points.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
          points.push_back(vector3(list[i], at(ppath, i)));
        o.setPoints(std::move(points));
      }
    }
    if (j.contains("polygons")) {
      const json &list = j["polygons"];
      const std::string ppath = at(path, "polygons");
      requireArray(list, ppath);
      if (auto read = Packed::take(packed_.polygons, list))
        o.setPolygons(std::move(*read));
      else {
        std::vector<Polygon> polygons;
        polygons.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          const json &p = list[i];
          const std::string ipath = at(ppath, i);
          if (!p.is_array() || (p.size() != 3 && p.size() != 4))
            expected(p, ipath, "an array of 3 (triangle) or 4 (quadrangle) point indices");
          Polygon poly;
          poly.a = int32(p[0], at(ipath, 0));
          poly.b = int32(p[1], at(ipath, 1));
          poly.c = int32(p[2], at(ipath, 2));
          poly.d = p.size() == 4 ? int32(p[3], at(ipath, 3)) : poly.c;
          polygons.push_back(poly);
        }
        o.setPolygons(std::move(polygons));
      }
    }
    if (j.contains("normals")) {
      const json &list = j["normals"];
      const std::string npath = at(path, "normals");
      requireArray(list, npath);
      if (auto read = Packed::take(packed_.normals, list))
        o.setCornerNormals(std::move(*read));
      else {
        std::vector<Vector32> normals;
        normals.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          const Vector v = vector3(list[i], at(npath, i));
          normals.push_back(
              {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
        }
        o.setCornerNormals(std::move(normals));
      }
    }
  }

  void hair(MemObject &o, const json &j, const std::string &path) {
    allowKeys(j, path, {"segments", "guides"});
    if (!j.contains("segments"))
      throw Fail{path, "the segment count is missing (key \"segments\")"};
    const std::int32_t segments = static_cast<std::int32_t>(integer(
        j["segments"], at(path, "segments"), 0, std::numeric_limits<std::int32_t>::max() - 1));
    const std::size_t vertexCount = segments == 0 ? 0 : static_cast<std::size_t>(segments) + 1;
    std::vector<Vector> points, roots;
    std::size_t count = 0;
    if (j.contains("guides")) {
      const json &list = j["guides"];
      const std::string gpath = at(path, "guides");
      requireArray(list, gpath);
      count = list.size();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string ipath = at(gpath, i);
        allowKeys(list[i], ipath, {"root", "points"});
        roots.push_back(list[i].contains("root") ? uvw(list[i]["root"], at(ipath, "root"))
                                                 : Vector{});
        const json empty = json::array();
        const json &pts = list[i].contains("points") ? list[i]["points"] : empty;
        const std::string ppath = at(ipath, "points");
        requireArray(pts, ppath);
        const auto read = Packed::take(packed_.points, pts);
        const std::size_t found = read ? read->size() : pts.size();
        if (found != vertexCount)
          throw Fail{ppath, "a guide of " + std::to_string(segments) + " segments has " +
                                std::to_string(vertexCount) + " points; found " +
                                std::to_string(found)};
        if (read)
          points.insert(points.end(), read->begin(), read->end());
        for (std::size_t k = 0; !read && k < pts.size(); ++k)
          points.push_back(vector3(pts[k], at(ppath, k)));
      }
    }
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw Fail{path, "too many guides"};
    o.setHairGuides(static_cast<std::int32_t>(count), segments, std::move(points),
                    std::move(roots));
  }

  void tag(MemObject &o, const json &j, const std::string &path) {
    auto [type, name] = header(j, path, kTagTypes, "tag type");
    switch (type) {
    case hostapi::kTagTexture:
      allowKeys(j, path, {"type", "name", "guid", "params", "material", "matrix"});
      break;
    case hostapi::kTagUVW:
      allowKeys(j, path, {"type", "name", "guid", "params", "uvw"});
      break;
    case hostapi::kTagPolygonSelection:
      allowKeys(j, path, {"type", "name", "guid", "params", "ranges"});
      break;
    case hostapi::kTagHairMaterial:
      allowKeys(j, path, {"type", "name", "guid", "params", "material"});
      break;
    default:
      allowKeys(j, path, {"type", "name", "guid", "params"});
      break;
    }
    MemTag &t = o.addTag(type, name);
    common(t, j, path);
    params(t, j, path, kTagAliases);
    if (j.contains("matrix"))
      t.setTextureMatrix(matrix(j["matrix"], at(path, "matrix")));
    if (j.contains("material")) {
      const json ref = j["material"];
      const std::string mpath = at(path, "material");
      MemTag *target = &t;
      const bool texture = type == hostapi::kTagTexture;
      if (texture || !ref.is_null())
        pending_.push_back([this, target, ref, mpath, texture] {
          if (ref.is_null())
            return;
          hostapi::Node *n =
              reference(ref, mpath, doc_.materials(), materialIndex_, "material", "materials");
          if (!texture) {
            target->setLink(hostapi::kHairTagMaterial, n);
            return;
          }
          MemMaterial *material = materialIndex_.member(doc_.materials(), n);
          if (!material)
            throw Fail{mpath, "the reference does not point at a material"};
          target->setMaterial(material);
        });
      else
        t.setLink(hostapi::kHairTagMaterial, nullptr);
    }
    if (j.contains("uvw")) {
      const json &list = j["uvw"];
      const std::string upath = at(path, "uvw");
      requireArray(list, upath);
      if (auto read = Packed::take(packed_.uvw, list))
        t.setUVW(std::move(*read));
      else {
        std::vector<UVWCorners> corners(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          const json &p = list[i];
          const std::string ipath = at(upath, i);
          if (!p.is_array() || (p.size() != 3 && p.size() != 4))
            expected(p, ipath, "an array of 3 or 4 corners, each [u, v] or [u, v, w]");
          corners[i].a = uvw(p[0], at(ipath, 0));
          corners[i].b = uvw(p[1], at(ipath, 1));
          corners[i].c = uvw(p[2], at(ipath, 2));
          corners[i].d = p.size() == 4 ? uvw(p[3], at(ipath, 3)) : corners[i].c;
        }
        t.setUVW(corners);
      }
    }
    if (j.contains("ranges")) {
      const json &list = j["ranges"];
      const std::string rpath = at(path, "ranges");
      requireArray(list, rpath);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string ipath = at(rpath, i);
        if (!list[i].is_array() || list[i].size() != 2)
          expected(list[i], ipath, "an inclusive range [first, last]");
        t.addRange(int32(list[i][0], at(ipath, 0)), int32(list[i][1], at(ipath, 1)));
      }
    }
  }

  void track(MemObject &o, const json &j, const std::string &path) {
    allowKeys(j, path, {"name", "guid", "desc", "keys", "curve", "params"});
    if (!j.contains("desc"))
      throw Fail{path, "the description id is missing (key \"desc\", e.g. [\"position\", \"x\"])"};
    const json &d = j["desc"];
    const std::string dpath = at(path, "desc");
    if (!d.is_array() || d.empty() || d.size() > 3)
      expected(d, dpath, "an array of 1 to 3 ids, e.g. [\"position\", \"x\"] or [903, 1000]");
    std::vector<std::int32_t> desc;
    for (std::size_t i = 0; i < d.size(); ++i)
      desc.push_back(namedInt(d[i], at(dpath, i), i == 0 ? kDescLevel0 : kDescLevel1,
                              i == 0 ? "parameter" : "component"));
    MemTrack &t = o.addTrack(desc[0], desc.size() > 1 ? desc[1] : 0,
                             j.contains("name") ? text(j["name"], at(path, "name")) : "");
    t.setDescId(desc);
    common(t, j, path);
    params(t, j, path, kTrackAliases);
    const bool curve = j.contains("curve") ? boolean(j["curve"], at(path, "curve")) : true;
    if (j.contains("keys")) {
      const json &list = j["keys"];
      const std::string kpath = at(path, "keys");
      requireArray(list, kpath);
      const auto read = Packed::take(packed_.keys, list);
      const std::size_t count = read ? read->size() : list.size();
      if (!curve && count != 0)
        throw Fail{kpath, "a track without a curve (\"curve\": false) has no keys"};
      double last = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < count; ++i) {
        Time time;
        double value = 0;
        if (read) {
          const Packed::Key &k = (*read)[i];
          time = Time(k.numerator, k.denominator);
          value = k.value;
        } else if (const json &k = list[i]; k.is_array()) {
          const std::string ipath = at(kpath, i);
          if (k.size() != 2)
            expected(k, ipath, "a key [time, value] or {\"time\", \"value\"}");
          time = timeValue(k[0], at(ipath, 0));
          value = number(k[1], at(ipath, 1));
        } else {
          const std::string ipath = at(kpath, i);
          allowKeys(k, ipath, {"time", "value"});
          if (!k.contains("time") || !k.contains("value"))
            throw Fail{ipath, "a key needs both \"time\" and \"value\""};
          time = timeValue(k["time"], at(ipath, "time"));
          value = number(k["value"], at(ipath, "value"));
        }
        if (!std::isfinite(time.get()))
          throw Fail{at(kpath, i), "the key time is not a finite number"};
        if (time.get() < last)
          throw Fail{at(kpath, i), "keys must be in time order"};
        last = time.get();
        t.addKey(time, value);
      }
    }
    if (!curve)
      t.removeCurve();
  }

  MemDocument &doc_;
  std::string baseFolder_;
  Packed &packed_;
  // Object names of the tree (null: more than one has the name), made on
  // first use.
  std::unordered_map<std::string, MemObject *> treeNames_;
  bool treeNamesBuilt_ = false;
  ListIndex<MemMaterial> materialIndex_;
  ListIndex<MemLayer> layerIndex_;
  std::vector<std::function<void()>> pending_;
};

// ---------------------------------------------------------------- parsing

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

std::string placed(const std::string &source, const std::string &path, const std::string &message) {
  return source + ": " + (path.empty() ? std::string("/") : path) + ": " + message;
}

const char *const kNoMemory = "not enough memory to load the document";

// Frees a tree from its leaves up. The library's own destructor first moves
// the children of a container onto a stack it allocates, which cannot be
// done when memory has just run out; emptied one element at a time, no
// container holds anything when it goes.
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

  TreeBuilder(Loader *loader, Packed &packed) : loader_(loader), packed_(packed) {}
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
  bool number_integer(number_integer_t v) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (packing_ && packNumber(static_cast<double>(v), v >= lo && v <= hi))
      return true;
    return unpack() && value(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    constexpr auto hi = static_cast<number_unsigned_t>(std::numeric_limits<std::int32_t>::max());
    if (packing_ && packNumber(static_cast<double>(v), v <= hi))
      return true;
    return unpack() && value(v);
  }
  bool number_float(number_float_t v, const string_t &) {
    if (packing_ && packNumber(v, false))
      return true;
    return unpack() && value(v);
  }
  bool string(string_t &v) { return unpack() && value(std::move(v)); }
  bool binary(binary_t &v) { return unpack() && value(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return unpack() && open(json::value_t::object); }
  bool start_array(std::size_t) {
    if (packing_ && packOpen())
      return true;
    return unpack() && open(json::value_t::array);
  }
  bool end_object() { return unpack() && close(); }
  bool end_array() {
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

  json &root() { return root_; }
  bool outOfOrder() const { return outOfOrder_; }
  // A syntax error at errorOffset(), or a refusal at error path().
  bool syntaxError() const { return syntax_; }
  std::size_t errorOffset() const { return errorOffset_; }
  const std::string &error() const { return error_; }
  const std::string &errorPath() const { return errorPath_; }
  const Loader::Streamed &streamed() const { return streamed_; }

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
    for (int s = 0; s < Loader::kSectionCount; ++s)
      if (key == Loader::sectionName(s))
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
  bool packNumber(double v, bool int32) {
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

  bool packOpen() {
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
  Loader *loader_;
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
  Loader::Streamed streamed_;
  bool syntax_ = false;
  std::size_t errorOffset_ = 0;
  std::string error_, errorPath_;
};

LoadResult refused(std::string error) {
  LoadResult r;
  r.error = std::move(error);
  return r;
}

// One attempt at loading; `streaming` hands the top-level lists to the
// loader element by element. Sets `again` when the lists came in an order
// that cannot be streamed.
LoadResult loadText(const std::string &textIn, const LoadOptions &options,
                    const std::string &source, bool streaming, bool &again) {
  auto doc = std::make_unique<MemDocument>();
  doc->setFolder(options.folder).setFileName(options.fileName);
  Packed packed;
  Loader loader(*doc, options.folder, packed);
  TreeBuilder builder(streaming ? &loader : nullptr, packed);
  bool parsed = false;
  try {
    parsed = json::sax_parse(textIn, &builder);
  } catch (const std::bad_alloc &) {
    const std::string where = builder.abandon();
    doc.reset();
    return refused(placed(source, where, kNoMemory));
  } catch (const json::exception &e) {
    return refused(placed(source, builder.path(), e.what()));
  }
  if (builder.outOfOrder()) {
    again = true;
    return {};
  }
  if (!parsed) {
    if (builder.syntaxError())
      return refused(placedAt(source, textIn, builder.errorOffset(), builder.error()));
    return refused(placed(source, builder.errorPath(), builder.error()));
  }
  try {
    loader.finish(builder.root(), builder.streamed());
  } catch (const Fail &f) {
    return refused(placed(source, f.path, f.message));
  } catch (const json::exception &e) {
    return refused(placed(source, "", e.what()));
  }
  const auto errors = doc->validate();
  if (!errors.empty()) {
    std::string error = placed(source, errors[0].path, errors[0].message);
    if (errors.size() > 1)
      error += " (and " + std::to_string(errors.size() - 1) + " more problems)";
    return refused(std::move(error));
  }
  LoadResult result;
  result.document = std::move(doc);
  return result;
}

// Reads a document file whole. Only regular files are read, and only up to
// the limit; the file is opened without blocking, so that a named pipe or a
// device is refused instead of waited on.
bool readDocument(const std::string &path, std::uint64_t maxBytes, std::string &text,
                  std::string &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open the document: " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = path + ": cannot open the document: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    const char *what = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a named pipe"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a plain file";
    error = path + ": not a regular file (" + what + "); a document is read from a regular file";
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxBytes) {
    error = path + ": the document is " + std::to_string(size) + " bytes, more than the limit of " +
            std::to_string(maxBytes) + " bytes";
    return false;
  }
  try {
    // One byte more than the file holds, to see it end; a file that grows
    // while it is read is read up to the limit.
    text.resize(static_cast<std::size_t>(size) + 1);
    std::size_t have = 0;
    for (;;) {
      if (have == text.size()) {
        if (have > maxBytes) {
          error = path + ": the document grew past the limit of " + std::to_string(maxBytes) +
                  " bytes while it was read";
          return false;
        }
        text.resize(std::min<std::uint64_t>(maxBytes + 1, 2 * have + 4096));
      }
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        error = path + ": cannot read the document: " + std::strerror(errno);
        return false;
      }
      if (n == 0)
        break;
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
  } catch (const std::bad_alloc &) {
    error = path + ": not enough memory to read the document (" + std::to_string(size) + " bytes)";
    return false;
  }
  return true;
}

} // namespace

LoadResult loadDocumentString(const std::string &textIn, const LoadOptions &options,
                              const std::string &source) {
  if (textIn.size() > options.maxBytes)
    return refused(source + ": the document is " + std::to_string(textIn.size()) +
                   " bytes, more than the limit of " + std::to_string(options.maxBytes) + " bytes");
  try {
    bool again = false;
    LoadResult result = loadText(textIn, options, source, true, again);
    if (again)
      result = loadText(textIn, options, source, false, again);
    return result;
  } catch (const std::bad_alloc &) {
    return refused(placed(source, "", kNoMemory));
  }
}

LoadResult loadDocumentFile(const std::string &path, std::uint64_t maxBytes) {
  std::string text, error;
  if (!readDocument(path, maxBytes, text, error))
    return refused(std::move(error));
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec)
    file = path;
  file = file.lexically_normal();
  LoadOptions options;
  options.folder = file.parent_path().string();
  options.fileName = file.stem().string() + ".c4d";
  options.maxBytes = maxBytes;
  return loadDocumentString(text, options, path);
}

} // namespace memhost

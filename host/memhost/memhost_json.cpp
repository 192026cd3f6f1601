/*
 * Turns a JSON text into a MemDocument, or into one error message that names the place.
 * loadDocumentFile reads the bytes and hands them to loadDocumentString, where ParseGuard checks
 * nesting and duplicate keys during the parse, Loader walks the parsed tree and creates the nodes,
 * and validate() has the last word. Small typed readers throw Fail with a JSON pointer path, which
 * loadDocumentString catches and puts into the result. Loader records node addresses by path while
 * it builds; links, layers and materials wait in a queue that runs once the whole tree exists, and
 * the selection is read after that.
 */
#include "memhost_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace memhost {

namespace {

using json = nlohmann::json;

// JSON nesting allowed by the parser. An object tree of kMaxTreeDepth levels
// needs about twice as many JSON levels; deeper input is refused before it
// is looked at.
constexpr std::size_t kMaxJsonDepth = 2 * kMaxTreeDepth + 64;

// A refusal: where and why.
struct Fail {
  // A JSON pointer such as /objects/0/name. Empty means the document root, which placed() prints
  // as a single slash.
  std::string path;
  std::string message;
};

// Escapes one path segment as JSON pointers require, so the key a/b becomes a~1b and cannot be
// taken for two segments. Going through the key one character at a time means that the ~ written
// for a slash is not escaped again.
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

// These strings serve both as places in error messages and as the lookup keys of Loader::byPath_.
// A change of format here would therefore also change which link texts resolve.
std::string at(const std::string &path, const std::string &key) {
  return path + "/" + escapeKey(key);
}
std::string at(const std::string &path, std::size_t index) {
  return path + "/" + std::to_string(index);
}

std::string inQuotes(const std::string &s) {
  return "\"" + s + "\"";
}

// The words are chosen to follow "found" in expected(). Signed and unsigned integers read the same
// because the parser stores non-negative integers as unsigned, a difference the writer of the
// document cannot see.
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

// Never returns, so callers go on as if their type test had passed. The size of an array is added
// because several callers ask for a fixed length: [1, 2] given to vector3() yields "expected an
// array of 3 numbers, found an array of 2 elements".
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

// Refuses every key of `j` that is not in `allowed`.
void allowKeys(const json &j, const std::string &path,
               std::initializer_list<const char *> allowed) {
  // items() would also walk an array, with its indices as keys, so the kind of value is settled
  // first. Callers rely on this and pass values they have not tested themselves.
  requireObject(j, path);
  for (const auto &item : j.items()) {
    bool ok = false;
    for (const char *a : allowed)
      ok = ok || item.key() == a;
    if (!ok) {
      std::string list;
      for (const char *a : allowed)
        list += (list.empty() ? "" : ", ") + std::string(a);
      throw Fail{at(path, item.key()),
                 "unknown key " + inQuotes(item.key()) + " (allowed here: " + list + ")"};
    }
  }
}

// Integers are taken as well as floating-point literals, so 1 and 1.0 both work wherever a float
// is wanted.
double number(const json &j, const std::string &path) {
  if (!j.is_number())
    expected(j, path, "a number");
  const double v = j.get<double>();
  if (!std::isfinite(v))
    throw Fail{path, "the number is not finite"};
  return v;
}

// The range runs from lo to hi, both included. A literal such as 2.0 is refused even though it is
// whole, because the parser stores it as a floating-point number.
std::int64_t integer(const json &j, const std::string &path, std::int64_t lo, std::int64_t hi) {
  if (!j.is_number_integer() && !j.is_number_unsigned())
    expected(j, path, "an integer");
  // A value above the int64 maximum would turn negative in the conversion below and might then
  // pass the range test, so it is refused while still unsigned. For instance, 18446744073709551615
  // would become -1.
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
  // The array form has to be complete, while the object form may leave parts out. Those parts keep
  // the values of a default-constructed Matrix.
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
  // Both forms end in the same two-argument constructor: 2.5 becomes Time(2.5, 1.0), and [5, 2]
  // becomes Time(5, 2).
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

// A string must equal one of the names exactly, so "5" in quotes is an unknown name and not the
// number 5. An integer skips the list altogether: any int32 passes, which lets a document use ids
// that have no name here.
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

// These lists are passed by value, which copies only a view of the elements. The elements
// themselves live as long as the namespace-scope object, so the lists have to stay at this scope
// or be otherwise static.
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
// Channel names occur as JSON keys and not as values, so material() searches this list itself
// instead of calling namedInt().
const std::initializer_list<Named> kChannels = {{"color", hostapi::kChannelColor},
                                                {"luminance", hostapi::kChannelLuminance},
                                                {"reflection", hostapi::kChannelReflection},
                                                {"alpha", hostapi::kChannelAlpha},
                                                {"specular", hostapi::kChannelSpecular},
                                                {"specular_color", hostapi::kChannelSpecularColor}};
// track() looks up the first element of "desc" in this list and the following elements in
// kDescLevel1.
const std::initializer_list<Named> kDescLevel0 = {{"position", hostapi::kDescPosition},
                                                  {"rotation", hostapi::kDescRotation},
                                                  {"scale", hostapi::kDescScale}};
const std::initializer_list<Named> kDescLevel1 = {
    {"x", hostapi::kDescX}, {"y", hostapi::kDescY}, {"z", hostapi::kDescZ}};

// How a parameter is read and which setter stores it. Any means that the tables do not know the
// parameter; param() then picks a kind from the JSON value before it stores anything.
enum class Kind { Any, Int, Float, Vector, String, Filename, Link, Gradient };

// The kind binds the parameter, not the spelling: paramKey() applies it as well when the document
// gives the numeric id instead of the name.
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

// The type 0 table comes first and fits every object, so "color" on a light means the general
// object color. The light's own color needs the separate name "light_color" for that reason.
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
// The name "color_shader" stands in both tables with its own constant in each. The type handed to
// paramKey() decides between them, so it must be the type of the node that is being filled.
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
  // Searches the general tables and those of the given type, in table order, and stops at the
  // first match. A name or id that appears twice for one type therefore resolves to the earlier
  // entry.
  auto known = [&](auto match) -> const Alias * {
    for (const AliasTable &t : tables)
      if (t.type == 0 || t.type == type)
        for (const Alias &a : t.aliases)
          if (match(a))
            return &a;
    return nullptr;
  };
  // Eleven characters are enough for every int32, the longest being -2147483648, and few enough
  // that stoll cannot overflow. A longer run of digits is treated as a name and refused as
  // unknown, and a lone minus sign is excluded because all_of is true for the empty rest.
  const bool numeric = !key.empty() && key.size() <= 11 &&
                       std::all_of(key.begin() + (key[0] == '-' ? 1 : 0), key.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       key != "-";
  if (numeric) {
    const long long id = std::stoll(key);
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max())
      throw Fail{path, "parameter id " + key + " is out of range"};
    // An id found in the tables brings its kind along, so a known parameter is checked equally
    // under its number and its name. An id that is not found is accepted with kind Any.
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
  // With no matching table the list is empty and the message offers only a numeric id. The "data"
  // block of a material depends on this, since it passes no tables at all.
  throw Fail{path, "unknown parameter name " + inQuotes(key) + " (use a numeric id" +
                       (list.empty() ? std::string() : " or one of: " + list) + ")"};
}

// ---------------------------------------------------------------- the loader

class Loader {
public:
  // Nodes are added to the document while the JSON is being read, so a Fail leaves it half built.
  // loadDocumentString() discards the document in that case.
  Loader(MemDocument &doc, std::string baseFolder)
      : doc_(doc), baseFolder_(std::move(baseFolder)) {}

  // Meant to run once per Loader: byPath_, treeNames_ and pending_ are not cleared, and a second
  // run would repeat the queued work of the first.
  void load(const json &root) {
    allowKeys(root, "",
              {"version", "name", "folder", "time", "start_time", "objects", "materials", "layers",
               "selection"});
    if (root.contains("version") && integer(root["version"], "/version", 1, 1) != 1)
      throw Fail{"/version", "unsupported version"};
    if (root.contains("name"))
      doc_.setFileName(text(root["name"], "/name"));
    if (root.contains("folder")) {
      std::string folder = text(root["folder"], "/folder");
      // A relative folder is joined to the base and tidied as text only, without asking the file
      // system: base /scenes/a with folder ../tex gives /scenes/tex. An absolute folder, an empty
      // one, or any folder when there is no base is stored as written.
      if (!folder.empty() && folder[0] != '/' && !baseFolder_.empty())
        folder = (std::filesystem::path(baseFolder_) / folder).lexically_normal().string();
      doc_.setFolder(folder);
    }
    if (root.contains("time"))
      doc_.setTime(timeValue(root["time"], "/time"));
    if (root.contains("start_time"))
      doc_.setStartTime(timeValue(root["start_time"], "/start_time"));

    // Sections are read in this order whatever their order in the JSON. An object may still name a
    // material or layer by index, because such references are not looked up before all the lists
    // are complete.
    if (root.contains("layers")) {
      const json &list = root["layers"];
      requireArray(list, "/layers");
      for (std::size_t i = 0; i < list.size(); ++i)
        layer(list[i], at("/layers", i));
    }
    if (root.contains("materials")) {
      const json &list = root["materials"];
      requireArray(list, "/materials");
      for (std::size_t i = 0; i < list.size(); ++i)
        material(list[i], at("/materials", i));
    }
    if (root.contains("objects")) {
      const json &list = root["objects"];
      requireArray(list, "/objects");
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string path = at("/objects", i);
        auto [type, name] = header(list[i], path, kObjectTypes, "object type");
        MemObject &o = doc_.addObject(type, name);
        // Names need not be unique. All bearers of a name are kept so that selectionEntry() can
        // tell a unique name from an ambiguous one.
        treeNames_[name].push_back(&o);
        object(o, list[i], path, 1);
      }
    }
    // References are resolved once every node exists, so they may point
    // forward.
    for (auto &resolve : pending_)
      resolve();
    // Entries are resolved on the spot here, without the queue, since by now all nodes are in
    // byPath_ and treeNames_.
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
    // Callers run allowKeys() only after this, because for a tag the allowed keys depend on the
    // type. The test for an object must therefore be made here, before contains() is asked.
    requireObject(j, path);
    if (!j.contains("type"))
      throw Fail{path, "the " + std::string(what) + " is missing (key \"type\")"};
    const std::int32_t type = namedInt(j["type"], at(path, "type"), types, what);
    std::string name = j.contains("name") ? text(j["name"], at(path, "name")) : std::string();
    return {type, name};
  }

  // Registers the node under its own place in the JSON, which is what makes it a possible link
  // target. Each function that fills a node must call this with exactly the path of that node;
  // paths cannot collide, because ParseGuard has already refused duplicate keys.
  template <class N> void common(N &node, const json &j, const std::string &path) {
    byPath_[path] = &node;
    // The upper bound is the int64 maximum, as integer() works in int64, so the upper half of the
    // uint64 range cannot be written in a document.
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
    // The JSON library keeps object members sorted by key, so parameters are applied in that order
    // and not as written. If one parameter is given by number and by name, both are stored in
    // turn, and the name comes last since digits sort before letters.
    for (const auto &item : p.items()) {
      const std::string vpath = at(ppath, item.key());
      auto [id, kind] = paramKey(item.key(), vpath, tables, node.getType());
      param(node, id, kind, item.value(), vpath);
    }
  }

  // One parameter value, of a known kind or inferred from the JSON value.
  template <class N>
  void param(N &node, std::int32_t id, Kind kind, const json &v, const std::string &path) {
    // The keys of the wrapper form, which states the kind outright. It is needed where a bare
    // value would be read differently, such as a link on a parameter that the tables do not know.
    static const std::initializer_list<std::pair<const char *, Kind>> typed = {
        {"int", Kind::Int},          {"float", Kind::Float},   {"vector", Kind::Vector},
        {"string", Kind::String},    {"file", Kind::Filename}, {"link", Kind::Link},
        {"gradient", Kind::Gradient}};
    // Both variables move inwards when a wrapper is found. For {"float": 2} at /objects/0/params/5
    // they end up as the 2 and /objects/0/params/5/float, so later errors point at the inner
    // value.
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
      // A wrapper may confirm a kind that the tables know but not change it: "fov" is a Float, so
      // {"float": 1} is taken and {"int": 1} is refused.
      if (kind != Kind::Any && kind != given)
        throw Fail{at(path, key), "this parameter does not hold a " + key + " value"};
      kind = given;
      value = &v.begin().value();
      vpath = at(path, key);
    }
    // Reached only for a bare value of an unknown parameter, where the spelling decides: 1 is
    // stored as Int and 1.0 as Float. A string counts as text, never as a link, and null stands
    // for an empty link.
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
      // true and false are stored as 1 and 0. A number has to be an integer literal that fits
      // int32.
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
      // The empty link is stored at once, which completes the case of null. For a string the real
      // target replaces it when the queue runs. The closure copies the texts but holds the bare
      // address of the node, so nodes must not move in memory while the rest of the tree is added.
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

  // A knot is either [r, g, b], which sets only the color, or an object with "color" and an
  // optional "position". A position that is not given keeps the default of MemGradient::Knot.
  // Knots stay in the order written; they are not sorted here.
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
    // The lookup compares text and does not walk the JSON. /materials/00 does not find
    // /materials/0, and neither does a pointer to something that is not a node, such as
    // /materials/0/params.
    auto it = byPath_.find(ref);
    if (it == byPath_.end())
      throw Fail{path, "the link " + inQuotes(ref) + " does not point at a node of this document"};
    return it->second;
  }

  // A material or layer reference: an index, a unique name or a JSON pointer.
  template <class T>
  hostapi::Node *reference(const json &j, const std::string &path, const std::vector<T *> &list,
                           const char *what, const char *listName) {
    // Indices count from 0 in the order of the JSON list: with two layers, 0 and 1 are accepted
    // and 2 is refused. integer() has already ruled out negative values, so the cast to size_t
    // below cannot wrap.
    if (j.is_number_integer() || j.is_number_unsigned()) {
      const std::int64_t i = integer(j, path, 0, std::numeric_limits<std::int32_t>::max());
      if (static_cast<std::size_t>(i) >= list.size())
        throw Fail{path, "index " + std::to_string(i) + " is out of range: the document has " +
                             std::to_string(list.size()) + " " + listName};
      return list[static_cast<std::size_t>(i)];
    }
    const std::string s = text(j, path);
    // A leading slash always means a pointer, so an entry whose name starts with a slash has to be
    // given by index or by pointer. The pointer may lead to any kind of node; a caller that needs
    // a certain type must check the result.
    if (!s.empty() && s[0] == '/')
      return pointer(s, path);
    hostapi::Node *found = nullptr;
    // The search goes on after a hit, because a second bearer of the name has to be reported
    // instead of the first being picked silently.
    for (T *n : list)
      if (n->name() == s) {
        if (found)
          throw Fail{path, "more than one " + std::string(what) + " is named " + inQuotes(s) +
                               "; use an index or a JSON pointer"};
        found = n;
      }
    if (!found)
      throw Fail{path, "no " + std::string(what) + " is named " + inQuotes(s)};
    return found;
  }

  // A name is looked for among the registered tree objects only, while a pointer may give any
  // registered node, a material or a cache object included.
  hostapi::Node *selectionEntry(const json &j, const std::string &path) {
    const std::string s = text(j, path);
    if (!s.empty() && s[0] == '/')
      return pointer(s, path);
    auto it = treeNames_.find(s);
    if (it == treeNames_.end())
      throw Fail{path, "no object of the tree is named " + inQuotes(s)};
    if (it->second.size() > 1)
      throw Fail{path, "more than one object is named " + inQuotes(s) + "; use a JSON pointer"};
    return it->second[0];
  }

  // A layer has no "type" key, so header() is not used. Its parameter table is of type 0 and
  // therefore applies whatever getType() returns.
  void layer(const json &j, const std::string &path) {
    allowKeys(j, path, {"name", "guid", "params"});
    MemLayer &l = doc_.addLayer(j.contains("name") ? text(j["name"], at(path, "name")) : "");
    common(l, j, path);
    params(l, j, path, kLayerAliases);
  }

  void material(const json &j, const std::string &path) {
    // The type is read first because addMaterial() needs it, and params() later picks the
    // parameter names by it.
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
        // -1 marks a key that is not a channel name; it is then tried as a number.
        std::int32_t channel = -1;
        for (const Named &n : kChannels)
          if (item.key() == n.name)
            channel = n.id;
        if (channel < 0) {
          const std::string &k = item.key();
          // At most two digits are allowed, so stoi cannot fail, and the test against 63 does the
          // rest: "7" and "63" pass, while "64", "063" and "-1" are refused.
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
        // No tables are passed, so only numeric ids get through and the kind always comes back as
        // Any. It is not needed, since each entry in this block is read as a vector of 3 numbers.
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
        // The shaders directly in a material are level 1; shader() adds one for each step into
        // "children".
        shader(m.addShader(stype, sname), list[i], at(spath, i), 1);
      }
    }
  }

  // Fills a shader that its caller has already added, then does the same for its children, depth
  // first. The limit bounds the recursion and reports the place of the first shader below it.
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
    // allowKeys() also refuses anything that is not an object, which covers list entries and
    // children as well as the two caches.
    allowKeys(j, path,
              {"type",      "name",           "guid",        "position",     "rotation",
               "scale",     "rotation_order", "matrix",      "abs_position", "abs_rotation",
               "abs_scale", "state_bits",     "layer",       "params",       "points",
               "polygons",  "normals",        "hair",        "tags",         "tracks",
               "children",  "cache",          "deform_cache"});
    common(o, j, path);
    // The transform keys are applied in this fixed order, whatever their order in the JSON. Where
    // two setters touch the same state, the later one counts, so reordering these lines could
    // change what a document with both kinds of key means.
    if (j.contains("position"))
      o.setPosition(vector3(j["position"], at(path, "position")));
    if (j.contains("rotation"))
      o.setRotation(vector3(j["rotation"], at(path, "rotation")));
    if (j.contains("scale"))
      o.setScale(vector3(j["scale"], at(path, "scale")));
    if (j.contains("rotation_order"))
      o.setRotationOrder(static_cast<std::int32_t>(
          integer(j["rotation_order"], at(path, "rotation_order"), 0, 6)));
    if (j.contains("matrix"))
      o.setMatrix(matrix(j["matrix"], at(path, "matrix")));
    if (j.contains("abs_position"))
      o.setAbsPosition(vector3(j["abs_position"], at(path, "abs_position")));
    if (j.contains("abs_rotation"))
      o.setAbsRotation(vector3(j["abs_rotation"], at(path, "abs_rotation")));
    if (j.contains("abs_scale"))
      o.setAbsScale(vector3(j["abs_scale"], at(path, "abs_scale")));
    // All 32 bits may be given as a non-negative number. int32() would not do here, as it refuses
    // everything from 2147483648 upwards.
    if (j.contains("state_bits"))
      o.setStateBits(static_cast<std::uint32_t>(
          integer(j["state_bits"], at(path, "state_bits"), 0, 0xffffffffLL)));
    if (j.contains("layer")) {
      // null means the same as leaving the key out: nothing is queued and no layer is set.
      // Otherwise the closure carries its own copy of the reference.
      const json ref = j["layer"];
      const std::string lpath = at(path, "layer");
      MemObject *target = &o;
      if (!ref.is_null())
        pending_.push_back([this, target, ref, lpath] {
          hostapi::Node *n = reference(ref, lpath, doc_.layers(), "layer", "layers");
          // reference() returns a plain Node, and a JSON pointer may have led it to something that
          // is not a layer. Searching the layer list both refuses that and yields the typed entry
          // that setLayer() is given. The calls of layers() must all refer to the same container,
          // or the iterators would not belong together.
          auto it = std::find(doc_.layers().begin(), doc_.layers().end(), n);
          if (it == doc_.layers().end())
            throw Fail{lpath, "the reference does not point at a layer"};
          target->setLayer(*it);
        });
    }
    params(o, j, path, kObjectAliases);
    geometry(o, j, path);
    if (j.contains("hair"))
      hair(o, j["hair"], at(path, "hair"));
    if (j.contains("tags")) {
      const json &list = j["tags"];
      const std::string tpath = at(path, "tags");
      requireArray(list, tpath);
      for (std::size_t i = 0; i < list.size(); ++i)
        tag(o, list[i], at(tpath, i));
    }
    if (j.contains("tracks")) {
      const json &list = j["tracks"];
      const std::string tpath = at(path, "tracks");
      requireArray(list, tpath);
      for (std::size_t i = 0; i < list.size(); ++i)
        track(o, list[i], at(tpath, i));
    }
    // A cache counts as one level deeper, like a child, so nested caches are bounded by the same
    // limit. The cache object itself is not entered in treeNames_, so a selection can reach it
    // only by JSON pointer.
    if (j.contains("cache")) {
      const std::string cpath = at(path, "cache");
      auto [type, name] = header(j["cache"], cpath, kObjectTypes, "object type");
      object(o.makeCache(type, name), j["cache"], cpath, depth + 1);
    }
    if (j.contains("deform_cache")) {
      const std::string cpath = at(path, "deform_cache");
      auto [type, name] = header(j["deform_cache"], cpath, kObjectTypes, "object type");
      object(o.makeDeformCache(type, name), j["deform_cache"], cpath, depth + 1);
    }
    if (j.contains("children")) {
      const json &list = j["children"];
      const std::string cpath = at(path, "children");
      requireArray(list, cpath);
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto [type, name] = header(list[i], at(cpath, i), kObjectTypes, "object type");
        MemObject &child = o.addChild(type, name);
        // Registered before the child is filled, so a parent stands in the list ahead of its
        // descendants of the same name.
        treeNames_[name].push_back(&child);
        object(child, list[i], at(cpath, i), depth + 1);
      }
    }
  }

  // Each list is read completely before it is handed over, so an error within it leaves that part
  // of the object untouched. A missing key calls no setter, whereas an empty array sets an empty
  // list.
  void geometry(MemObject &o, const json &j, const std::string &path) {
    if (j.contains("points")) {
      const json &list = j["points"];
      const std::string ppath = at(path, "points");
      requireArray(list, ppath);
      std::vector<Vector> points;
      points.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i)
        points.push_back(vector3(list[i], at(ppath, i)));
      o.setPoints(std::move(points));
    }
    if (j.contains("polygons")) {
      const json &list = j["polygons"];
      const std::string ppath = at(path, "polygons");
      requireArray(list, ppath);
      std::vector<Polygon> polygons;
      polygons.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json &p = list[i];
        const std::string ipath = at(ppath, i);
        if (!p.is_array() || (p.size() != 3 && p.size() != 4))
          expected(p, ipath, "an array of 3 (triangle) or 4 (quadrangle) point indices");
        Polygon poly;
        // At this point an index only has to fit int32; it is not compared with the number of
        // points.
        poly.a = int32(p[0], at(ipath, 0));
        poly.b = int32(p[1], at(ipath, 1));
        poly.c = int32(p[2], at(ipath, 2));
        // A triangle is stored as a quadrangle whose last corner repeats the third: [0, 1, 2]
        // becomes a=0, b=1, c=2, d=2.
        poly.d = p.size() == 4 ? int32(p[3], at(ipath, 3)) : poly.c;
        polygons.push_back(poly);
      }
      o.setPolygons(std::move(polygons));
    }
    if (j.contains("normals")) {
      const json &list = j["normals"];
      const std::string npath = at(path, "normals");
      requireArray(list, npath);
      std::vector<Vector32> normals;
      normals.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const Vector v = vector3(list[i], at(npath, i));
        // The casts are required, because brace initialization does not allow an implicit
        // conversion from double to float.
        normals.push_back(
            {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
      }
      o.setCornerNormals(std::move(normals));
    }
  }

  // Flattens the guides into one point list without separators. This works only because each guide
  // has the same number of points: with 4 segments each guide has 5, so the second guide occupies
  // points 5 to 9.
  void hair(MemObject &o, const json &j, const std::string &path) {
    allowKeys(j, path, {"segments", "guides"});
    if (!j.contains("segments"))
      throw Fail{path, "the segment count is missing (key \"segments\")"};
    // The upper bound is one below the int32 maximum, so that segments + 1 still fits int32.
    const std::int32_t segments = static_cast<std::int32_t>(integer(
        j["segments"], at(path, "segments"), 0, std::numeric_limits<std::int32_t>::max() - 1));
    // A strand of n segments has n + 1 points, so 1 segment needs 2 points. Zero is the exception
    // and means no points at all, not a single one.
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
        // Exactly one root goes in per guide, a default one if none is given, so that roots and
        // guides keep the same index.
        roots.push_back(list[i].contains("root") ? uvw(list[i]["root"], at(ipath, "root"))
                                                 : Vector{});
        // Missing points act as an empty array, which the count below accepts only for 0 segments.
        // The named variable makes both branches of the conditional refer to existing objects, so
        // the point array is bound and not copied.
        const json empty = json::array();
        const json &pts = list[i].contains("points") ? list[i]["points"] : empty;
        const std::string ppath = at(ipath, "points");
        requireArray(pts, ppath);
        if (pts.size() != vertexCount)
          throw Fail{ppath, "a guide of " + std::to_string(segments) + " segments has " +
                                std::to_string(vertexCount) + " points; found " +
                                std::to_string(pts.size())};
        for (std::size_t k = 0; k < pts.size(); ++k)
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
    // Each tag type admits only its own extra keys. The blocks further down depend on this: they
    // test for the key alone, since "uvw" can be present only on a UVW tag and "ranges" only on a
    // polygon selection.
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
      // params() has already queued its links, and the queue runs in order. On a hair tag that
      // gives a target both in "params" and here, a non-null reference here is therefore applied
      // last.
      const json ref = j["material"];
      const std::string mpath = at(path, "material");
      MemTag *target = &t;
      const bool texture = type == hostapi::kTagTexture;
      if (texture || !ref.is_null())
        pending_.push_back([this, target, ref, mpath, texture] {
          if (ref.is_null())
            return;
          hostapi::Node *n = reference(ref, mpath, doc_.materials(), "material", "materials");
          if (!texture) {
            target->setLink(hostapi::kHairTagMaterial, n);
            return;
          }
          // The same check as for layers: a pointer can lead to any node, so the result must be
          // found in the material list before it is used as the texture's material.
          auto it = std::find(doc_.materials().begin(), doc_.materials().end(), n);
          if (it == doc_.materials().end())
            throw Fail{mpath, "the reference does not point at a material"};
          target->setMaterial(*it);
        });
      else
        t.setLink(hostapi::kHairTagMaterial, nullptr);
    }
    if (j.contains("uvw")) {
      const json &list = j["uvw"];
      const std::string upath = at(path, "uvw");
      requireArray(list, upath);
      std::vector<UVWCorners> corners(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json &p = list[i];
        const std::string ipath = at(upath, i);
        if (!p.is_array() || (p.size() != 3 && p.size() != 4))
          expected(p, ipath, "an array of 3 or 4 corners, each [u, v] or [u, v, w]");
        corners[i].a = uvw(p[0], at(ipath, 0));
        corners[i].b = uvw(p[1], at(ipath, 1));
        corners[i].c = uvw(p[2], at(ipath, 2));
        // As with polygons, a triangle repeats its third corner, so three corners given as c0, c1,
        // c2 are stored as c0, c1, c2, c2.
        corners[i].d = p.size() == 4 ? uvw(p[3], at(ipath, 3)) : corners[i].c;
      }
      t.setUVW(corners);
    }
    if (j.contains("ranges")) {
      const json &list = j["ranges"];
      const std::string rpath = at(path, "ranges");
      requireArray(list, rpath);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string ipath = at(rpath, i);
        if (!list[i].is_array() || list[i].size() != 2)
          expected(list[i], ipath, "an inclusive range [first, last]");
        // Both ends belong to the range: [2, 5] stands for the four indices 2, 3, 4 and 5, and a
        // single index is written twice, as in [7, 7].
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
    // Names and numbers may be mixed. Only the first element is looked up as a parameter; the
    // second and third share the component names x, y and z.
    for (std::size_t i = 0; i < d.size(); ++i)
      desc.push_back(namedInt(d[i], at(dpath, i), i == 0 ? kDescLevel0 : kDescLevel1,
                              i == 0 ? "parameter" : "component"));
    // addTrack() takes only the first two ids, with 0 for a missing second one. ["position"] thus
    // passes kDescPosition and 0.
    MemTrack &t = o.addTrack(desc[0], desc.size() > 1 ? desc[1] : 0,
                             j.contains("name") ? text(j["name"], at(path, "name")) : "");
    // Hands over the ids at their real length, which the call above cannot express: one id stays
    // one id without a trailing 0, and a third id is passed on only here.
    t.setDescId(desc);
    common(t, j, path);
    params(t, j, path, kTrackAliases);
    // A track has a curve unless the document says otherwise.
    const bool curve = j.contains("curve") ? boolean(j["curve"], at(path, "curve")) : true;
    if (j.contains("keys")) {
      const json &list = j["keys"];
      const std::string kpath = at(path, "keys");
      requireArray(list, kpath);
      if (!curve && !list.empty())
        throw Fail{kpath, "a track without a curve (\"curve\": false) has no keys"};
      // Starts below any finite time, so the first key always passes the order test, negative
      // times included.
      double last = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json &k = list[i];
        const std::string ipath = at(kpath, i);
        Time time;
        double value = 0;
        if (k.is_array()) {
          if (k.size() != 2)
            expected(k, ipath, "a key [time, value] or {\"time\", \"value\"}");
          time = timeValue(k[0], at(ipath, 0));
          value = number(k[1], at(ipath, 1));
        } else {
          allowKeys(k, ipath, {"time", "value"});
          if (!k.contains("time") || !k.contains("value"))
            throw Fail{ipath, "a key needs both \"time\" and \"value\""};
          time = timeValue(k["time"], at(ipath, "time"));
          value = number(k["value"], at(ipath, "value"));
        }
        // This must come before the order test: a comparison with NaN is always false, so a NaN
        // time would pass as being in order and then disable the test for the next key.
        if (!std::isfinite(time.get()))
          throw Fail{ipath, "the key time is not a finite number"};
        // Equal times are allowed: 0, 1, 1, 2 is accepted, while 0, 2, 1 is refused at its third
        // key. Keys are not sorted for the document.
        if (time.get() < last)
          throw Fail{ipath, "keys must be in time order"};
        last = time.get();
        t.addKey(time, value);
      }
    }
    // Done last, when it is certain that no keys were given; an empty "keys" list is allowed
    // together with "curve": false.
    if (!curve)
      t.removeCurve();
  }

  MemDocument &doc_;
  std::string baseFolder_;
  // Maps the JSON pointer of a node to its address. The document owns the nodes; this map is only
  // used for lookups during load().
  std::map<std::string, hostapi::Node *> byPath_;
  // Tree objects by name. A list is never empty, because an entry is created only when an object
  // is added to it.
  std::map<std::string, std::vector<MemObject *>> treeNames_;
  // Work that needs the finished tree, run once and in order at the end of the object pass. The
  // closures hold this Loader and bare node addresses, so they must not outlive either.
  std::vector<std::function<void()>> pending_;
};

// ---------------------------------------------------------------- parsing

// Tracks the position in the document while nlohmann parses it, to refuse
// duplicate keys (which the parser would silently collapse) and nesting that
// is too deep, naming the place.
class ParseGuard {
public:
  // Called by the parser for each event. A refusal is thrown as Fail straight through
  // json::parse() and caught in loadDocumentString(), which stops the parse at the first problem.
  bool operator()(int, json::parse_event_t event, json &parsed) {
    switch (event) {
    case json::parse_event_t::object_start:
    case json::parse_event_t::array_start:
      // An array element takes its index when it opens, and next already points at its successor.
      // In [1, {}], the plain 1 moves next to 1, so the object gets current 1 and next becomes 2.
      if (!frames_.empty() && frames_.back().array)
        frames_.back().current = frames_.back().next++;
      // Tested before the new level is pushed, so exactly kMaxJsonDepth levels may be open and the
      // one after that is refused. path() then still names the element that would open it.
      if (frames_.size() >= kMaxJsonDepth)
        throw Fail{path(), "the document nests deeper than " + std::to_string(kMaxJsonDepth) +
                               " levels (object trees and shader lists may be at most " +
                               std::to_string(kMaxTreeDepth) + " levels deep)"};
      frames_.push_back({event == json::parse_event_t::array_start, 0, 0, {}, {}});
      break;
    case json::parse_event_t::key: {
      Frame &f = frames_.back();
      f.key = parsed.get<std::string>();
      // The set belongs to the innermost open object, so the same key may be used again in other
      // objects. The key is stored first because path() ends with it: a second "name" in the first
      // object is reported as /objects/0/name.
      if (!f.keys.insert(f.key).second)
        throw Fail{path(), "duplicate key " + inQuotes(f.key)};
      break;
    }
    case json::parse_event_t::value:
      // Plain values only move the counter on. Their index is not kept in current, because paths
      // are built only when a container opens or a key repeats.
      if (!frames_.empty() && frames_.back().array)
        ++frames_.back().next;
      break;
    case json::parse_event_t::object_end:
    case json::parse_event_t::array_end:
      frames_.pop_back();
      break;
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  }

private:
  // One open object or array. Arrays use next and current; objects use key, the last key read, and
  // keys, all the keys seen so far.
  struct Frame {
    bool array;
    std::size_t next, current;
    std::string key;
    std::set<std::string> keys;
  };
  // Joins the current position of each open level, from the outside in, in the same form that at()
  // produces, so errors from both stages look alike.
  std::string path() const {
    std::string p;
    for (const Frame &f : frames_)
      p += f.array ? "/" + std::to_string(f.current) : "/" + escapeKey(f.key);
    return p;
  }
  std::vector<Frame> frames_;
};

std::string syntaxError(const std::string &source, const std::string &textIn,
                        const json::parse_error &e) {
  // e.byte: 1-based index of the last byte read.
  const std::size_t end = std::min(e.byte == 0 ? 0 : e.byte - 1, textIn.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (textIn[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  const std::size_t column = end - lineStart + 1;
  std::string what = e.what();
  // Keep nlohmann's description, drop its own prefix and position.
  auto colon = what.find(": ", what.find("parse error"));
  // If the expected prefix is not there, find() gives npos and the message is kept whole.
  if (colon != std::string::npos)
    what = what.substr(colon + 2);
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) +
         ": syntax error: " + what;
}

std::string placed(const std::string &source, const std::string &path, const std::string &message) {
  return source + ": " + (path.empty() ? std::string("/") : path) + ": " + message;
}

} // namespace

// Reports failure through result.error; result.document is set only on the last step, after
// parsing, loading and validation have all succeeded. The source text is used only as the prefix
// of messages.
LoadResult loadDocumentString(const std::string &textIn, const LoadOptions &options,
                              const std::string &source) {
  LoadResult result;
  json root;
  try {
    ParseGuard guard;
    // std::ref makes the parser use this one guard; without it the callback would work on a copy.
    root = json::parse(textIn, std::ref(guard));
  } catch (const json::parse_error &e) {
    result.error = syntaxError(source, textIn, e);
    return result;
  } catch (const Fail &f) {
    result.error = placed(source, f.path, f.message);
    return result;
  }

  auto doc = std::make_unique<MemDocument>();
  // These are defaults and have to be set before loading, so that "folder" and "name" in the
  // document can replace them.
  doc->setFolder(options.folder).setFileName(options.fileName);
  try {
    Loader(*doc, options.folder).load(root);
  } catch (const Fail &f) {
    result.error = placed(source, f.path, f.message);
    return result;
  } catch (const json::exception &e) {
    // An exception from the JSON library carries no path of this loader, so it is reported against
    // the document root.
    result.error = placed(source, "", e.what());
    return result;
  }
  // Checks the document as a whole, after all references are in place. Only the first problem is
  // spelled out and the rest are counted: with three errors the message ends in "(and 2 more
  // problems)".
  const auto errors = doc->validate();
  if (!errors.empty()) {
    result.error = placed(source, errors[0].path, errors[0].message);
    if (errors.size() > 1)
      result.error += " (and " + std::to_string(errors.size() - 1) + " more problems)";
    return result;
  }
  result.document = std::move(doc);
  return result;
}

LoadResult loadDocumentFile(const std::string &path) {
  // Binary mode keeps the bytes as they are in the file, so the positions in syntax errors refer
  // to the real content.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LoadResult r;
    r.error = path + ": cannot open the document: " + std::strerror(errno);
    return r;
  }
  std::ostringstream buffer;
  // An empty file is not an error at this point, because bad() concerns only the input stream. The
  // empty text goes on to the parser, which refuses it.
  buffer << in.rdbuf();
  if (in.bad()) {
    LoadResult r;
    r.error = path + ": cannot read the document";
    return r;
  }
  std::error_code ec;
  // The document's folder should not depend on the working directory later on, so the path is made
  // absolute. If that fails, the path is used as given, and no error is raised.
  std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec)
    file = path;
  file = file.lexically_normal();
  LoadOptions options;
  options.folder = file.parent_path().string();
  // Only the last extension is replaced: scene.json gives scene.c4d, and a.b.json gives a.b.c4d.
  // Messages still use the path as the caller wrote it.
  options.fileName = file.stem().string() + ".c4d";
  return loadDocumentString(buffer.str(), options, path);
}

} // namespace memhost

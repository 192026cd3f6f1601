/*
 * Turns parsed JSON into the nodes of a MemDocument. Elements of the top-level lists arrive
 * through element(), one at a time while the text is still being parsed or from finish()
 * afterwards, and each creates its node and fills it recursively. References between nodes are
 * queued as closures during that work. finish() reads the document's own settings, builds the
 * lists that were not streamed, runs the queue and resolves the selection last. A problem is
 * thrown as a Fail carrying the JSON pointer of its place, while selection entries that name
 * nothing become warnings.
 */
#include "memhost_json_build.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <unordered_map>

namespace memhost::jsonload {

namespace {

// These name tables have static storage, so the arrays behind them live as long as the program.
// Passing one by value, as header() takes it, copies just the view and not the entries.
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
// Names accepted as keys of a material's "channels". material() also takes plain numbers there, so
// a channel without a name in this table can still be set.
const std::initializer_list<Named> kChannels = {{"color", hostapi::kChannelColor},
                                                {"luminance", hostapi::kChannelLuminance},
                                                {"reflection", hostapi::kChannelReflection},
                                                {"alpha", hostapi::kChannelAlpha},
                                                {"specular", hostapi::kChannelSpecular},
                                                {"specular_color", hostapi::kChannelSpecularColor}};
// Names for the first id of a track's "desc". The later ids are looked up in kDescLevel1, so
// ["position", "x"] takes one name from each table.
const std::initializer_list<Named> kDescLevel0 = {
    {"position", hostapi::kDescPosition},
    {"rotation", hostapi::kDescRotation},
    {"scale", hostapi::kDescScale},
    {"editor_visibility", hostapi::kObjEditorVisibility},
    {"render_visibility", hostapi::kObjRenderVisibility}};
const std::initializer_list<Named> kDescLevel1 = {
    {"x", hostapi::kDescX}, {"y", hostapi::kDescY}, {"z", hostapi::kDescZ}};

// Each alias gives a parameter its id and the kind of value it holds. The kind matters as much as
// the id: "fov": 40 is stored as a float because the table says so, where a bare 40 without a
// known kind would be stored as an int.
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
// The hair material link can be written as this alias inside "params" or as the tag's own
// "material" key. Both write kHairTagMaterial; see tag() for how they are resolved.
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

} // namespace

// The nodes of one of the document's lists by name and by address, made on
// first use: references are resolved once every node exists.
template <class T> struct ListIndex {
  std::unordered_map<std::string, T *> byName; // null: more than one has the name
  // Leads from a plain node address back to the typed pointer. A JSON pointer can name a node of
  // another sort, so a lookup here both checks that the node belongs to the list and gives its
  // type without a cast.
  std::unordered_map<const hostapi::Node *, T *> members;
  // Once set, the index is not made again. The first lookup therefore has to wait until the list
  // is complete, which holds because lookups come from the closures that finish() runs after the
  // last section.
  bool built = false;

  // Fills both maps on the first call and returns the index itself, so a caller can go straight on
  // to byName.
  ListIndex &of(const std::vector<T *> &list) {
    if (!built) {
      for (T *n : list) {
        members.emplace(n, n);
        auto [it, inserted] = byName.emplace(n->name(), n);
        // The second node of a name turns the entry to null, and a third finds the entry taken and
        // leaves it null. A null entry thus means ambiguous, while a missing entry means unknown.
        if (!inserted)
          it->second = nullptr;
      }
      built = true;
    }
    return *this;
  }
  // Gives null for a node outside the list, which the callers turn into a refusal.
  T *member(const std::vector<T *> &list, const hostapi::Node *n) {
    of(list);
    const auto it = members.find(n);
    return it == members.end() ? nullptr : it->second;
  }
};

// Does the work behind DocumentBuilder. Node functions share one pattern: the caller creates the
// node from its header, then the function checks the keys and fills it. Any step may throw a Fail
// and leave the document half built, so the caller must drop the document after a failure.
class Loader {
public:
  // The document and the packed lists are held by reference, so both must outlive the loader.
  Loader(MemDocument &doc, std::string baseFolder, Packed &packed)
      : doc_(doc), baseFolder_(std::move(baseFolder)), packed_(packed) {}

  // One element of a top-level list.
  void element(int section, const json &j, std::size_t index) {
    // The path grows with each level, as in "/objects/3" and then "/objects/3/tags/0". It serves
    // for error messages, and nodeAt() walks the same form.
    const std::string path = at(std::string("/") + sectionName(section), index);
    switch (section) {
    case kLayers:
      layer(j, path);
      break;
    case kMaterials:
      material(j, path);
      break;
    // A section other than layers and materials is read as objects. A top-level object counts as
    // depth 1 for the limit on nesting.
    default: {
      auto [type, name] = header(j, path, kObjectTypes, "object type");
      MemObject &o = doc_.addObject(type, name);
      object(o, j, path, 1);
    }
    }
  }

  // The rest of the document, checked in the same order as a document
  // loaded all at once, so the first problem named is the same.
  void finish(const json &root, const Streamed &streamed) {
    // Unknown keys are refused before anything else is looked at, so a misspelt top-level key is
    // not silently ignored.
    allowKeys(root, "",
              {"version", "name", "folder", "time", "start_time", "fps", "objects", "materials",
               "layers", "selection"});
    if (root.contains("version") && integer(root["version"], "/version", 1, 1) != 1)
      throw Fail{"/version", "unsupported version"};
    // Replaces the file name that loadText set from the options; without the key that default
    // stays.
    if (root.contains("name"))
      doc_.setFileName(text(root["name"], "/name"));
    if (root.contains("folder")) {
      std::string folder = text(root["folder"], "/folder");
      // A relative folder is taken from the base folder: with base "/a/b", "../tex" becomes
      // "/a/tex". The normalising works on the text alone, so symbolic links are not followed. An
      // absolute folder, an empty one, or any folder when there is no base is stored as written.
      if (!folder.empty() && folder[0] != '/' && !baseFolder_.empty())
        folder = (std::filesystem::path(baseFolder_) / folder).lexically_normal().string();
      doc_.setFolder(folder);
    }
    if (root.contains("time"))
      doc_.setTime(timeValue(root["time"], "/time"));
    if (root.contains("start_time"))
      doc_.setStartTime(timeValue(root["start_time"], "/start_time"));
    if (root.contains("fps"))
      doc_.setFrameRate(static_cast<std::int32_t>(integer(root["fps"], "/fps", 1, 10000)));

    // Sections are visited by number and not in the order of the keys in the text, so the result
    // does not depend on how the document is laid out.
    for (int s = 0; s < kSectionCount; ++s) {
      if (streamed.lists[s]) {
        // A failure met while streaming is held until its section's turn comes. The checks above,
        // such as the one on the version, therefore get to report their problem first, as they
        // would without streaming.
        if (streamed.failure && streamed.failedSection == s)
          throw *streamed.failure;
        // The elements of a streamed list were built during the parse; reading the list again here
        // would add them twice.
        continue;
      }
      const char *name = sectionName(s);
      // A missing list counts as an empty one.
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
    // The selection comes last because it searches the finished tree by name and by pointer. With
    // objects still missing, a name could seem unique or unknown when it is not.
    if (root.contains("selection")) {
      const json &list = root["selection"];
      requireArray(list, "/selection");
      for (std::size_t i = 0; i < list.size(); ++i)
        if (hostapi::Node *node = selectionEntry(list[i], at("/selection", i)))
          doc_.select(node);
    }
  }

  // What the document could do without: reported, not refused.
  const std::vector<Fail> &warnings() const { return warnings_; }

private:
  // "type" (required) and "name" of a node.
  std::pair<std::int32_t, std::string> header(const json &j, const std::string &path,
                                              std::initializer_list<Named> types,
                                              const char *what) {
    // This check must come first: contains() is simply false for a value that is not an object,
    // and a number in place of a node would then be reported as a missing "type".
    requireObject(j, path);
    if (!j.contains("type"))
      throw Fail{path, "the " + std::string(what) + " is missing (key \"type\")"};
    // Type and name are read before the node exists because the add and make calls need both to
    // create it.
    const std::int32_t type = namedInt(j["type"], at(path, "type"), types, what);
    std::string name = j.contains("name") ? text(j["name"], at(path, "name")) : std::string();
    return {type, name};
  }

  // Shared by every sort of node. The upper bound is the largest signed 64-bit value because
  // integer() works in that type; the cast to unsigned cannot change a number from 0 up to it.
  // Without the key the node's guid is left alone.
  template <class N> void common(N &node, const json &j, const std::string &path) {
    if (j.contains("guid"))
      node.setGuid(static_cast<std::uint64_t>(
          integer(j["guid"], at(path, "guid"), 0, std::numeric_limits<std::int64_t>::max())));
  }

  template <class N>
  void params(N &node, const json &j, const std::string &path,
              const std::vector<AliasTable> &tables) {
    // Parameters are optional, and a node without them keeps what it was created with.
    if (!j.contains("params"))
      return;
    const json &p = j["params"];
    const std::string ppath = at(path, "params");
    requireObject(p, ppath);
    for (const auto &item : p.items()) {
      const std::string vpath = at(ppath, item.key());
      // The node's type takes part in the lookup, so one name can stand for different ids:
      // "color_shader" is a different parameter on a standard material and on a hair material.
      auto [id, kind] = paramKey(item.key(), vpath, tables, node.getType());
      // The kind may come back as Any when it is not known from the key; param() then settles it
      // from the value.
      param(node, id, kind, item.value(), vpath);
    }
  }

  // One parameter value, of a known kind or inferred from the JSON value.
  template <class N>
  void param(N &node, std::int32_t id, Kind kind, const json &v, const std::string &path) {
    // Keys of the typed form, which states the kind outright. It is needed where the bare JSON
    // would be read differently, for example {"float": 2}, since a bare 2 under a plain key is
    // taken as an int.
    static const std::initializer_list<std::pair<const char *, Kind>> typed = {
        {"int", Kind::Int},          {"float", Kind::Float},   {"vector", Kind::Vector},
        {"string", Kind::String},    {"file", Kind::Filename}, {"link", Kind::Link},
        {"gradient", Kind::Gradient}};
    const json *value = &v;
    std::string vpath = path;
    // Unwraps the typed form, leaving value, kind and path pointing at the inner value for the
    // code below.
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
      // A kind fixed by the key cannot be overridden. With "fov" known as a float, {"float": 40}
      // passes and {"int": 40} is refused.
      if (kind != Kind::Any && kind != given)
        throw Fail{at(path, key), "this parameter does not hold a " + key + " value"};
      kind = given;
      value = &v.begin().value();
      // Later messages then name the inner value, such as ".../params/fov/float".
      vpath = at(path, key);
    }
    // Infers the kind from how the value is written: 1 and true give an int, 1.0 a float, "a" a
    // string, null an empty link and [1, 2, 3] a vector. A file name, a gradient or a link to a
    // node cannot be inferred, since each looks like a string or an array, and needs an alias or
    // the typed form.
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
      // Booleans are handled before int32(), so that a switch can be written as true or 1 with the
      // same result.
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
      // The parameter is set to an empty link at once, and a null value leaves it so. Otherwise
      // the queued closure replaces it once the target can be found.
      node.setLink(id, nullptr);
      if (!value->is_null()) {
        // The value's type is checked now, but whether the link points at a node is checked when
        // the closure runs. A wrong type is thus reported before any dangling link.
        const std::string ref = text(*value, vpath);
        N *target = &node;
        // The closure runs after this call has returned, so the strings are captured as copies.
        // The node is captured by address, which requires that adding further nodes does not move
        // it in memory.
        pending_.push_back(
            [this, target, id, ref, vpath] { target->setLink(id, pointer(ref, vpath)); });
      }
      break;
    }
    case Kind::Gradient:
      node.setGradient(id, knots(*value, vpath));
      break;
    // Not reached with a usable value, as the kind has been settled above; the case completes the
    // switch.
    case Kind::Any:
      break;
    }
  }

  // Reads a gradient whose knots are either a bare colour, [1, 0, 0], or an object with "color"
  // and an optional "position". A knot without a position keeps the default of Knot. The order of
  // the knots is kept as written.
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
    // A link in "params" has to be a pointer. Names and indices are accepted for layers and
    // materials through reference(), where the list to search is known.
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
    // Between steps, pos stands on the '/' before the next step or at the end of the text. For
    // "/materials/0/shaders/1" the first step gives "materials" and leaves pos at 10, the second
    // gives "0" and leaves it at 12.
    std::size_t pos = 0;
    // The next step of the pointer, "" at its end.
    auto step = [&]() -> std::string_view {
      if (pos >= ref.size())
        return {};
      // When no further '/' is found, find() gives npos and min() cuts it back to the length,
      // which makes the last step end the walk.
      const std::size_t end = std::min(ref.find('/', pos + 1), ref.size());
      // The view points into ref, so no copy is made per step. A trailing '/' yields an empty
      // step, which matches no key and no index, so "/materials/0/" names nothing.
      std::string_view s(ref.data() + pos + 1, end - pos - 1);
      pos = end;
      return s;
    };
    // The element of `list` the next step names, by its index written as
    // the loader writes it (no sign, no leading zeros).
    auto element = [&](const auto &list) -> typename std::decay_t<decltype(list)>::value_type {
      const std::string_view s = step();
      // An index has one spelling: "1" is accepted, "01", "+1" and "" are not. The limit of 10
      // digits also keeps the conversion below within 64 bits, so it cannot throw.
      if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0') ||
          !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      const std::size_t i = std::stoull(std::string(s));
      return i < list.size() ? list[i] : nullptr;
    };
    const std::string_view top = step();
    if (top == "layers") {
      MemLayer *l = element(doc_.layers());
      // Nothing lies below a layer, so anything left over after the index makes the pointer name
      // no node.
      return l && pos == ref.size() ? l : nullptr;
    }
    if (top == "materials") {
      MemMaterial *m = element(doc_.materials());
      // Covers both a bad index, which gives null, and a pointer that ends at the material itself.
      if (!m || pos == ref.size())
        return m;
      if (step() != "shaders")
        return nullptr;
      MemShader *sh = element(m->shaders());
      // Each turn takes two steps, "children" and an index, as in
      // "/materials/0/shaders/1/children/0". If the pointer ends after "children", the index is
      // empty and the result is null.
      while (sh && pos < ref.size())
        sh = step() == "children" ? element(sh->children()) : nullptr;
      return sh;
    }
    if (top != "objects")
      return nullptr;
    MemObject *o = element(doc_.objects());
    // Each turn goes one object deeper or leaves the function. A cache is a single object and
    // takes no index, so "/objects/0/cache/children/2" is a full path. An object without that
    // cache gives null, which ends the loop.
    while (o && pos < ref.size()) {
      const std::string_view s = step();
      if (s == "children")
        o = element(o->children());
      else if (s == "cache")
        o = o->cache();
      else if (s == "deform_cache")
        o = o->deformCache();
      else if (s == "tags" || s == "tracks") {
        // The casts give both branches the same type, which the conditional operator needs; tags
        // and tracks have no common pointer type otherwise.
        hostapi::Node *n = s == "tags" ? static_cast<hostapi::Node *>(element(o->tags()))
                                       : static_cast<hostapi::Node *>(element(o->tracks()));
        // Tags and tracks hold no nodes of their own, so the pointer has to end here.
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
      // Negative numbers are stopped by the range given to integer(), so the cast to an unsigned
      // index below cannot wrap round.
      const std::int64_t i = integer(j, path, 0, std::numeric_limits<std::int32_t>::max());
      if (static_cast<std::size_t>(i) >= list.size())
        throw Fail{path, "index " + std::to_string(i) + " is out of range: the document has " +
                             std::to_string(list.size()) + " " + listName};
      return list[static_cast<std::size_t>(i)];
    }
    const std::string s = text(j, path);
    // Text that begins with '/' is taken as a pointer, so a node whose name begins that way has to
    // be given by index or by pointer. The node found may be of any sort; callers that need a
    // certain one check it with ListIndex::member().
    if (!s.empty() && s[0] == '/')
      return pointer(s, path);
    // The call to of() fills the index if this is its first use; only then may byName be read
    // directly, as the next lines do.
    const auto it = index.of(list).byName.find(s);
    if (it == index.byName.end())
      throw Fail{path, "no " + std::string(what) + " is named " + inQuotes(s)};
    if (!it->second)
      throw Fail{path, "more than one " + std::string(what) + " is named " + inQuotes(s) +
                           "; use an index or a JSON pointer"};
    return it->second;
  }

  // The node a selection entry names; null, with a warning, when it names
  // none (the object was renamed or removed since it was selected), so that
  // the rest of the document still loads.
  hostapi::Node *selectionEntry(const json &j, const std::string &path) {
    // Other than a reference, an entry may miss its target without refusing the document. A value
    // of the wrong type is still an error, and so is a name shared by several objects.
    const std::string s = text(j, path);
    if (!s.empty() && s[0] == '/') {
      // Calls nodeAt() and not pointer(), which would throw on a miss. A pointer can select any
      // sort of node, while a name finds objects only.
      if (hostapi::Node *n = nodeAt(s))
        return n;
      warnings_.push_back(
          {path, "no node of this document is at " + inQuotes(s) + "; left out of the selection"});
      return nullptr;
    }
    if (!treeNamesBuilt_) {
      // The top-level objects and every child, in and below caches too,
      // but not the cache objects themselves (the second of each pair: the
      // object counts by its name).
      std::vector<std::pair<MemObject *, bool>> stack;
      for (MemObject *o : doc_.objects())
        stack.emplace_back(o, true);
      while (!stack.empty()) {
        // Copied out of the stack, not bound by reference, because pop_back() destroys the entry
        // and the loop body pushes new ones.
        const auto [o, named] = stack.back();
        stack.pop_back();
        if (named) {
          // Names are counted over the whole tree, not per parent, so two objects called "Wheel"
          // under different parents make the name ambiguous.
          auto [it, inserted] = treeNames_.emplace(o->name(), o);
          if (!inserted)
            it->second = nullptr;
        }
        for (MemObject *child : o->children())
          stack.emplace_back(child, true);
        // A cache goes on the stack with false: its name is not counted, but its children still
        // are when its turn comes.
        for (MemObject *cache : {o->cache(), o->deformCache()})
          if (cache)
            stack.emplace_back(cache, false);
      }
      treeNamesBuilt_ = true;
    }
    auto it = treeNames_.find(s);
    if (it == treeNames_.end()) {
      warnings_.push_back(
          {path, "no object of the tree is named " + inQuotes(s) + "; left out of the selection"});
      return nullptr;
    }
    // An ambiguous name refuses the document where an unknown one just warns, as picking one of
    // several objects would be a guess.
    if (!it->second)
      throw Fail{path, "more than one object is named " + inQuotes(s) + "; use a JSON pointer"};
    return it->second;
  }

  void layer(const json &j, const std::string &path) {
    // Keys are checked before the layer is added.
    allowKeys(j, path, {"name", "guid", "params"});
    MemLayer &l = doc_.addLayer(j.contains("name") ? text(j["name"], at(path, "name")) : "");
    common(l, j, path);
    params(l, j, path, kLayerAliases);
  }

  void material(const json &j, const std::string &path) {
    // The header is read ahead of the key check because it first makes sure that the value is an
    // object. With both problems present, a bad type is therefore named before an unknown key.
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
        // Stands for "no name matched", after which the key is tried as a number.
        std::int32_t channel = -1;
        for (const Named &n : kChannels)
          if (item.key() == n.name)
            channel = n.id;
        if (channel < 0) {
          const std::string &k = item.key();
          // Two digits at most means stoi() cannot overflow. "7" and "07" both give channel 7,
          // "63" is the last one accepted and "64" is refused.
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
        // No alias tables are passed, so none of the parameter aliases apply to the keys of
        // "data". The kind is dropped because every entry here is read as a vector.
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
        // Shaders directly in the material are depth 1; shader() adds one for each level of
        // "children".
        shader(m.addShader(stype, sname), list[i], at(spath, i), 1);
      }
    }
  }

  void shader(MemShader &s, const json &j, const std::string &path, int depth) {
    // Checked on entry, before the shader's own children are created, which bounds the recursion.
    // Level kMaxTreeDepth itself is still allowed.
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
    // Caches and children both add a level, so a chain that mixes them counts in full against the
    // limit. The check bounds the recursion of this function.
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
      kDeformCache,
      // The last of 24 keys, so the highest bit used is 23 and the mask has room for more. A new
      // key has to be put at the same place here and in the list below.
      kPointSamples
    };
    // The mask spares a lookup by name for each possible key of every object. The strings must
    // stay in the order of the enum: a swapped pair would make has() answer for the wrong key.
    const std::uint64_t present = allowKeys(
        j, path, {"type",      "name",           "guid",         "position",     "rotation",
                  "scale",     "rotation_order", "matrix",       "abs_position", "abs_rotation",
                  "abs_scale", "state_bits",     "layer",        "params",       "points",
                  "polygons",  "normals",        "hair",         "tags",         "tracks",
                  "children",  "cache",          "deform_cache", "point_samples"});
    // The shift binds tighter than the mask. For kPosition, which is 3, this moves bit 3 to the
    // bottom and tests it.
    auto has = [present](Key k) { return (present >> k & 1) != 0; };
    common(o, j, path);
    // This and the settings after it are applied only when written, so an absent key leaves the
    // object's own default.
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
    // Read as a 64-bit number because all 32 bits may be set: 4294967295 is valid here but would
    // not fit a signed 32-bit integer.
    if (has(kStateBits))
      o.setStateBits(static_cast<std::uint32_t>(
          integer(j["state_bits"], at(path, "state_bits"), 0, 0xffffffffLL)));
    if (has(kLayer)) {
      // A copy of the JSON value, since the closure that uses it runs long after this call and
      // must not depend on the element still being there.
      const json ref = j["layer"];
      const std::string lpath = at(path, "layer");
      MemObject *target = &o;
      // An explicit null queues nothing and means the same as leaving out the key.
      if (!ref.is_null())
        pending_.push_back([this, target, ref, lpath] {
          hostapi::Node *n = reference(ref, lpath, doc_.layers(), layerIndex_, "layer", "layers");
          // A pointer such as "/materials/0" can resolve to a node that is no layer. member()
          // finds it missing from the layer list, and the reference is refused.
          MemLayer *layer = layerIndex_.member(doc_.layers(), n);
          if (!layer)
            throw Fail{lpath, "the reference does not point at a layer"};
          target->setLayer(layer);
        });
    }
    if (has(kParams))
      params(o, j, path, kObjectAliases);
    // Geometry must be read before the point samples below, which are compared with the object's
    // own number of points.
    if (has(kPoints) || has(kPolygons) || has(kNormals))
      geometry(o, j, path);
    if (has(kHair))
      hair(o, j["hair"], at(path, "hair"));
    if (has(kPointSamples))
      pointSamples(o, j["point_samples"], at(path, "point_samples"));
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
      // makeCache() creates the object that the recursive call then fills, just as addChild() does
      // for children.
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
      // Each child is filled completely, with its own children, before the next is added. Document
      // order is therefore kept, and the index in a path is the place in children().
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
      // The parser may have read the whole list into a plain array already. In that case the array
      // is moved into the object without a visit to single JSON values; otherwise the elements are
      // converted one by one below.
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
          // Tested before the elements are accessed, because p[2] and p[3] need an array that has
          // them.
          if (!p.is_array() || (p.size() != 3 && p.size() != 4))
            expected(p, ipath, "an array of 3 (triangle) or 4 (quadrangle) point indices");
          Polygon poly;
          poly.a = int32(p[0], at(ipath, 0));
          poly.b = int32(p[1], at(ipath, 1));
          poly.c = int32(p[2], at(ipath, 2));
          // A triangle is stored as a quadrangle whose last corner repeats the third: [0, 1, 2]
          // becomes 0, 1, 2, 2. The indices are not compared with the number of points in this
          // function.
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
          // Read at double precision through the same function as points, then narrowed, since
          // corner normals are stored as floats.
          const Vector v = vector3(list[i], at(npath, i));
          normals.push_back(
              {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)});
        }
        o.setCornerNormals(std::move(normals));
      }
    }
  }

  // Point animation: [{"time": t, "points": [...]}, ...], in time order,
  // each as many points as the object's own.
  void pointSamples(MemObject &o, const json &list, const std::string &path) {
    requireArray(list, path);
    // Lets the first sample have any finite time, negative ones included.
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json &sample = list[i];
      const std::string spath = at(path, i);
      allowKeys(sample, spath, {"time", "points"});
      if (!sample.contains("time") || !sample.contains("points"))
        throw Fail{spath, "a point sample needs both \"time\" and \"points\""};
      const Time time = timeValue(sample["time"], at(spath, "time"));
      // Has to come before the order check: a NaN compares false with everything, so it would slip
      // through the test below and make later comparisons useless.
      if (!std::isfinite(time.get()))
        throw Fail{at(spath, "time"), "the sample time is not a finite number"};
      // Equal times are refused as well: 0, 0.5, 0.5 fails at the third sample. Track keys are
      // treated differently and may share a time.
      if (time.get() <= last)
        throw Fail{at(spath, "time"), "point samples must be in time order, each later than the "
                                      "one before"};
      last = time.get();
      const json &points = sample["points"];
      const std::string ppath = at(spath, "points");
      requireArray(points, ppath);
      std::vector<Vector> read;
      if (auto packed = Packed::take(packed_.points, points))
        read = std::move(*packed);
      else {
        read.reserve(points.size());
        for (std::size_t k = 0; k < points.size(); ++k)
          read.push_back(vector3(points[k], at(ppath, k)));
      }
      // An object without points has a count of 0, so a sample that holds any points is refused
      // there.
      if (read.size() != o.pointData().size())
        throw Fail{ppath, "holds " + std::to_string(read.size()) + " points; the object has " +
                              std::to_string(o.pointData().size())};
      o.addPointSample(time, std::move(read));
    }
  }

  void hair(MemObject &o, const json &j, const std::string &path) {
    allowKeys(j, path, {"segments", "guides"});
    // Required even without guides, as the number of points in each guide follows from it.
    if (!j.contains("segments"))
      throw Fail{path, "the segment count is missing (key \"segments\")"};
    // The limit is one below the largest 32-bit value so that the number of segments plus one
    // still fits that type.
    const std::int32_t segments = static_cast<std::int32_t>(integer(
        j["segments"], at(path, "segments"), 0, std::numeric_limits<std::int32_t>::max() - 1));
    // A guide of 4 segments has 5 points, one at each end and three between. With 0 segments a
    // guide holds no points at all, not one.
    const std::size_t vertexCount = segments == 0 ? 0 : static_cast<std::size_t>(segments) + 1;
    // The points of all guides lie in one array, one guide after the other. Each has vertexCount
    // points, so guide i starts at i * vertexCount; roots holds one entry per guide.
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
        // A named value, so that both branches below are references to existing JSON and no list
        // is copied. A guide without "points" then passes only if the segment count is 0.
        const json empty = json::array();
        const json &pts = list[i].contains("points") ? list[i]["points"] : empty;
        const std::string ppath = at(ipath, "points");
        requireArray(pts, ppath);
        const auto read = Packed::take(packed_.points, pts);
        // When the parser has packed the list, the count has to come from the packed array and not
        // from the JSON value.
        const std::size_t found = read ? read->size() : pts.size();
        if (found != vertexCount)
          throw Fail{ppath, "a guide of " + std::to_string(segments) + " segments has " +
                                std::to_string(vertexCount) + " points; found " +
                                std::to_string(found)};
        if (read)
          points.insert(points.end(), read->begin(), read->end());
        // The test of read stands in the loop condition, so the loop does nothing for a guide
        // whose points were inserted above.
        for (std::size_t k = 0; !read && k < pts.size(); ++k)
          points.push_back(vector3(pts[k], at(ppath, k)));
      }
    }
    // Guards the cast to a signed 32-bit count in the next statement.
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw Fail{path, "too many guides"};
    o.setHairGuides(static_cast<std::int32_t>(count), segments, std::move(points),
                    std::move(roots));
  }

  void tag(MemObject &o, const json &j, const std::string &path) {
    auto [type, name] = header(j, path, kTagTypes, "tag type");
    // The permitted keys depend on the tag's type. This is what lets the code below test for
    // "uvw", "ranges" or "matrix" without looking at the type again: on any other tag the key has
    // already been refused.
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
    // Runs before "material" is read, so a link given in "params" is queued first. Closures run in
    // the order queued, and a reference in the hair tag's own "material" key then has the last
    // word.
    params(t, j, path, kTagAliases);
    if (j.contains("matrix"))
      t.setTextureMatrix(matrix(j["matrix"], at(path, "matrix")));
    if (j.contains("material")) {
      const json ref = j["material"];
      const std::string mpath = at(path, "material");
      MemTag *target = &t;
      const bool texture = type == hostapi::kTagTexture;
      // For a texture tag a null does nothing when the closure runs. For a hair material tag it is
      // handled at once in the else branch by setting an empty link.
      if (texture || !ref.is_null())
        pending_.push_back([this, target, ref, mpath, texture] {
          if (ref.is_null())
            return;
          hostapi::Node *n =
              reference(ref, mpath, doc_.materials(), materialIndex_, "material", "materials");
          // The hair material tag keeps its material as an ordinary link parameter, which takes a
          // plain node. The texture tag needs a typed MemMaterial and goes through the membership
          // check below.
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
        // Created at full size and filled by index, so entry i belongs to element i of the list.
        std::vector<UVWCorners> corners(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
          const json &p = list[i];
          const std::string ipath = at(upath, i);
          if (!p.is_array() || (p.size() != 3 && p.size() != 4))
            expected(p, ipath, "an array of 3 or 4 corners, each [u, v] or [u, v, w]");
          corners[i].a = uvw(p[0], at(ipath, 0));
          corners[i].b = uvw(p[1], at(ipath, 1));
          corners[i].c = uvw(p[2], at(ipath, 2));
          // A triangle repeats its third corner, matching the way geometry() stores a polygon of
          // three points.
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
        // Each entry is a pair with both ends included: [2, 5] covers 2, 3, 4 and 5. The pair is
        // passed on as written, without comparing the two ends here.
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
    // The array test comes first, as the size of any other JSON value would say nothing about ids.
    // An empty list is refused because desc[0] is read below.
    if (!d.is_array() || d.empty() || d.size() > 3)
      expected(d, dpath, "an array of 1 to 3 ids, e.g. [\"position\", \"x\"] or [903, 1000]");
    std::vector<std::int32_t> desc;
    // Position decides the table: the first id names a parameter, the second and third a
    // component. ["position", "x"] thus gives kDescPosition and kDescX.
    for (std::size_t i = 0; i < d.size(); ++i)
      desc.push_back(namedInt(d[i], at(dpath, i), i == 0 ? kDescLevel0 : kDescLevel1,
                              i == 0 ? "parameter" : "component"));
    // The track is created from the first two ids, with 0 for a missing second one. The full list,
    // which may hold a third id, is set right after.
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
      // An empty key list is accepted with "curve": false; it is the presence of keys that
      // contradicts it.
      if (!curve && count != 0)
        throw Fail{kpath, "a track without a curve (\"curve\": false) has no keys"};
      double last = -std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < count; ++i) {
        Time time;
        double value = 0;
        if (read) {
          const Packed::Key &k = (*read)[i];
          // Packed keys keep the time as a fraction, which goes into Time without a detour through
          // a rounded double.
          time = Time(k.numerator, k.denominator);
          value = k.value;
        } else if (const json &k = list[i]; k.is_array()) {
          const std::string ipath = at(kpath, i);
          if (k.size() != 2)
            expected(k, ipath, "a key [time, value] or {\"time\", \"value\"}");
          time = timeValue(k[0], at(ipath, 0));
          value = number(k[1], at(ipath, 1));
        } else {
          // k is still the element named in the condition above; its scope reaches into this
          // branch.
          const std::string ipath = at(kpath, i);
          allowKeys(k, ipath, {"time", "value"});
          if (!k.contains("time") || !k.contains("value"))
            throw Fail{ipath, "a key needs both \"time\" and \"value\""};
          time = timeValue(k["time"], at(ipath, "time"));
          value = number(k["value"], at(ipath, "value"));
        }
        // As with point samples, this must precede the order check, which a NaN would pass.
        if (!std::isfinite(time.get()))
          throw Fail{at(kpath, i), "the key time is not a finite number"};
        // Equal times are allowed: 0, 1, 1 passes and 0, 1, 0.5 fails at the third key.
        if (time.get() < last)
          throw Fail{at(kpath, i), "keys must be in time order"};
        last = time.get();
        t.addKey(time, value);
      }
    }
    // Done last. The check on the keys above has made sure that no key was added to a curve that
    // is removed here.
    if (!curve)
      t.removeCurve();
  }

  MemDocument &doc_;
  // Used for one thing, to resolve a relative "folder" in finish().
  std::string baseFolder_;
  Packed &packed_;
  // Object names of the tree (null: more than one has the name), made on
  // first use.
  std::unordered_map<std::string, MemObject *> treeNames_;
  // A flag of its own, because an empty map could also mean a document without objects.
  bool treeNamesBuilt_ = false;
  ListIndex<MemMaterial> materialIndex_;
  ListIndex<MemLayer> layerIndex_;
  // References waiting for the document to be complete. The closures hold this loader and raw node
  // pointers, so they may run only while both the loader and the document are alive.
  std::vector<std::function<void()>> pending_;
  // Filled while the selection is read at the end of finish(), so it has its full content only
  // after that call.
  std::vector<Fail> warnings_;
};

DocumentBuilder::DocumentBuilder(MemDocument &doc, std::string baseFolder, Packed &packed)
    : loader_(std::make_unique<Loader>(doc, std::move(baseFolder), packed)) {}
// Defined here and not in the class, because destroying the unique_ptr needs the complete Loader
// type, which exists in this file alone.
DocumentBuilder::~DocumentBuilder() = default;
void DocumentBuilder::element(int section, const json &j, std::size_t index) {
  loader_->element(section, j, index);
}
// To be called once, after the last element(): it runs the queued references without clearing them
// and adds the lists that were not streamed.
void DocumentBuilder::finish(const json &root, const Streamed &streamed) {
  loader_->finish(root, streamed);
}
// The reference points into the loader and is valid as long as this builder is.
const std::vector<Fail> &DocumentBuilder::warnings() const {
  return loader_->warnings();
}

} // namespace memhost::jsonload

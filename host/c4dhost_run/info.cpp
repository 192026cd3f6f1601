/*
 * Turns a loaded document into a readable listing and a JSON string that carry largely the same
 * facts. The object tree is walked recursively, adding to a shared tally on the way:
 * describeDocument walks it once silently to get the totals for the summary line and, when a
 * stream is given, a second time to print it. The texture uses are gathered once and then feed the
 * missing count, the list behind each material and the texture section. Names pass through
 * printable for the text but go into the JSON as they are.
 */
#include "info.h"

#include "host_ids.h"
#include "run_host.h"
#include "textures.h"

#include <nlohmann/json.hpp>

#include <map>

namespace c4dhost {

namespace {

using Json = nlohmann::ordered_json;

// A type outside the list comes out as its decimal number, so the value is a string either way.
std::string objectType(std::int32_t type) {
  switch (type) {
  case hostapi::kObjectPolygon:
    return "polygon";
  case hostapi::kObjectLight:
    return "light";
  case hostapi::kObjectCamera:
    return "camera";
  case hostapi::kObjectHair:
    return "hair";
  case hostapi::kObjectNull:
    return "null";
  default:
    return std::to_string(type);
  }
}

std::string materialType(std::int32_t type) {
  switch (type) {
  case hostapi::kMaterialStandard:
    return "standard";
  case hostapi::kMaterialHair:
    return "hair";
  default:
    return std::to_string(type);
  }
}

// Totals over the whole tree. One instance is passed by reference through the recursion, so a
// second walk needs a fresh one or the totals would double.
struct Counts {
  std::int64_t objects = 0, polygonObjects = 0, points = 0, polygons = 0, lights = 0, cameras = 0,
               hairObjects = 0, tracks = 0;
};

// Zero takes the plural form too: "1 light", but "0 lights" and "2 lights".
std::string plural(std::int64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Prints the object's own line before going into its children, and returns its JSON with theirs
// nested inside. A null `to` skips the printing alone; counting and JSON stay the same.
Json node(const memhost::MemObject &object, int depth, Counts &counts, std::FILE *to) {
  ++counts.objects;
  counts.tracks += static_cast<std::int64_t>(object.tracks().size());
  const std::int32_t type = object.getType();
  Json j{{"name", object.getName().bytes()}, {"type", objectType(type)}};
  // Two spaces per level plus two: a top object (depth 0) is indented by 2, its grandchild (depth
  // 2) by 6. The closing bracket is added when the line is printed, after the optional polygon
  // figures.
  std::string line = std::string(2 * depth + 2, ' ') + printable(object.getName().bytes()) + " (" +
                     objectType(type);
  if (type == hostapi::kObjectPolygon) {
    ++counts.polygonObjects;
    counts.points += object.pointCount();
    counts.polygons += object.polygonCount();
    j["points"] = object.pointCount();
    j["polygons"] = object.polygonCount();
    line += ", " + plural(object.pointCount(), "point", "points") + ", " +
            plural(object.polygonCount(), "polygon", "polygons");
  }
  counts.lights += type == hostapi::kObjectLight;
  counts.cameras += type == hostapi::kObjectCamera;
  counts.hairObjects += type == hostapi::kObjectHair;
  if (to)
    std::fprintf(to, "%s)\n", line.c_str());
  Json children = Json::array();
  for (const memhost::MemObject *child : object.children())
    children.push_back(node(*child, depth + 1, counts, to));
  j["children"] = children;
  return j;
}

} // namespace

std::string describeDocument(memhost::MemDocument &doc, const std::string &path,
                             const LoadDetails &load, std::FILE *to) {
  // The hierarchy first, counting as it goes; printed after the summary.
  Counts counts;
  Json hierarchy = Json::array();
  for (const memhost::MemObject *top : doc.objects())
    hierarchy.push_back(node(*top, 0, counts, nullptr));
  const std::vector<TextureUse> uses = textureUses(doc);
  std::int64_t missing = 0;
  std::map<std::string, bool> files; // file as named -> found
  // emplace reports true only for a name not seen before, so a missing file used by three
  // materials counts as one missing file.
  for (const TextureUse &use : uses)
    if (files.emplace(use.file, !use.found.empty()).second)
      missing += use.found.empty();

  if (to) {
    std::fprintf(
        to, "Document \"%s\": %s (%s, %s, %s), %s, %s, %s; %s, %s (%lld missing).\n",
        printable(path).c_str(), plural(counts.objects, "object", "objects").c_str(),
        plural(counts.polygonObjects, "polygon object", "polygon objects").c_str(),
        plural(counts.points, "point", "points").c_str(),
        plural(counts.polygons, "polygon", "polygons").c_str(),
        plural(counts.lights, "light", "lights").c_str(),
        plural(counts.cameras, "camera", "cameras").c_str(),
        plural(counts.hairObjects, "hair object", "hair objects").c_str(),
        plural(static_cast<std::int64_t>(doc.materials().size()), "material", "materials").c_str(),
        plural(static_cast<std::int64_t>(files.size()), "texture file", "texture files").c_str(),
        static_cast<long long>(missing));
    std::fprintf(to, "  units: %s (%s), factor %g to centimetres; up axis %s%s.\n",
                 load.unit.c_str(), load.unitSource.c_str(), load.unitFactor, load.upAxis.c_str(),
                 load.upAxis == "+Y" ? "" : ", turned to +Y");
    std::fprintf(to, "Hierarchy:\n");
    // This walk is for its printing; its tally and its JSON are dropped, and the totals from the
    // first walk stay as they were.
    Counts again;
    for (const memhost::MemObject *top : doc.objects())
      node(*top, 0, again, to);
    std::fprintf(to, "Materials:\n");
  }
  Json materials = Json::array();
  for (const memhost::MemMaterial *material : doc.materials()) {
    const std::string name = material->getName().bytes();
    Json textures = Json::array();
    // Grows to ": a.png, b.png", or stays empty for a material without textures, whose line then
    // ends after the type.
    std::string list;
    for (const TextureUse &use : uses)
      if (use.material == name) {
        textures.push_back(use.file);
        list += (list.empty() ? ": " : ", ") + printable(use.file);
      }
    materials.push_back(
        {{"name", name}, {"type", materialType(material->getType())}, {"textures", textures}});
    if (to)
      std::fprintf(to, "  %s (%s)%s\n", printable(name).c_str(),
                   materialType(material->getType()).c_str(), list.c_str());
  }
  if (to)
    std::fprintf(to, "Textures:\n");
  Json textures = Json::array();
  // One entry for each file name, taken from its first use, however many materials share it.
  std::map<std::string, bool> shown;
  for (const TextureUse &use : uses) {
    if (!shown.emplace(use.file, true).second)
      continue;
    textures.push_back({{"file", use.file}, {"path", use.found}, {"found", !use.found.empty()}});
    // The strings put together in the arguments live until the call has returned, so their c_str
    // pointers hold during the print.
    if (to)
      std::fprintf(to, "  %s: %s\n", printable(use.file).c_str(),
                   use.found.empty()
                       ? (use.refused.empty() ? "missing" : "missing (" + use.refused + ")").c_str()
                       : ("found: " + printable(use.found)).c_str());
  }
  if (to)
    std::fflush(to);
  Json j;
  j["hierarchy"] = hierarchy;
  j["counts"] = {{"objects", counts.objects},
                 {"polygon_objects", counts.polygonObjects},
                 {"points", counts.points},
                 {"polygons", counts.polygons},
                 {"lights", counts.lights},
                 {"cameras", counts.cameras},
                 {"hair_objects", counts.hairObjects},
                 {"tracks", counts.tracks},
                 {"materials", static_cast<std::int64_t>(doc.materials().size())},
                 {"texture_files", static_cast<std::int64_t>(files.size())},
                 {"textures_missing", missing}};
  j["materials"] = materials;
  j["textures"] = textures;
  // An indent of -1 gives a single line. The replace handler puts U+FFFD where a name is not valid
  // UTF-8; the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace c4dhost

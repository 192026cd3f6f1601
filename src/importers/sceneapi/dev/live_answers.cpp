// The query interface's XML answers, read with tinyxml2.
#include "live_answers.h"

#include <cstdlib>
#include <tinyxml2.h>

namespace kel::liveanswers {

namespace {

// The first element called `name`: the element itself, then its descendants
// depth-first in document order.
const tinyxml2::XMLElement *findElement(const tinyxml2::XMLElement *element, const char *name) {
  if (element == nullptr)
    return nullptr;
  if (element->Name() != nullptr && std::string(element->Name()) == name)
    return element;
  for (const tinyxml2::XMLElement *child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (const tinyxml2::XMLElement *found = findElement(child, name))
      return found;
  }
  return nullptr;
}

// The decimal value of the first element called `name`; false when there is
// no such element or it holds no text.
bool readNumber(const tinyxml2::XMLElement *instance, const char *name, long &value) {
  // The number has to be the very first node inside the element. "<port>12</port>" can be read,
  // while an element that opens with a comment or another element counts as having no value.
  const tinyxml2::XMLElement *element = findElement(instance, name);
  if (element == nullptr || element->FirstChild() == nullptr ||
      element->FirstChild()->ToText() == nullptr)
    return false;
  const char *text = element->FirstChild()->Value();
  if (text == nullptr)
    return false;
  // strtol stops at the first character that does not belong to the number, so "19 beta" gives 19.
  // Text that starts with no number gives 0 and still counts as read.
  value = std::strtol(text, nullptr, 10);
  return true;
}

// A missing "modelset" attribute counts as active; an explicit value other than "active", the
// empty string included, hides the element. The comparison is case sensitive.
bool inactive(const tinyxml2::XMLElement *element) {
  const char *modelset = element->Attribute("modelset");
  return modelset != nullptr && std::string(modelset) != "active";
}

// Only elements count, not text, and model set attributes play no part. With <r><a><b/></a></r>
// the scene is empty; with <r><a><b><c/></b></a></r> it is not. A root without a child element
// gives false.
bool sceneIsEmpty(const tinyxml2::XMLElement *root) {
  const tinyxml2::XMLElement *first = root != nullptr ? root->FirstChildElement() : nullptr;
  if (first == nullptr)
    return false;
  for (const tinyxml2::XMLElement *child = first->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->FirstChildElement() != nullptr)
      return false;
  }
  return true;
}

// `levels` includes the element itself. Called with 3, the search compares the root, its children
// and its grandchildren, and the next call arrives with 0 and ends the descent.
bool sceneMatches(const tinyxml2::XMLElement *element, const std::string &sceneName, int levels) {
  if (element == nullptr || levels <= 0)
    return false;
  // This test comes before the name is compared, so an inactive set hides its own name as well as
  // everything below it.
  if (inactive(element))
    return false;
  if (const char *name = element->Attribute("name"); name != nullptr && sceneName == name)
    return true;
  for (const tinyxml2::XMLElement *child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (sceneMatches(child, sceneName, levels - 1))
      return true;
  }
  return false;
}

// Walks a fixed path of root, first child, sets and nodes, and checks "modelset" at each step
// below the root. Names stay in document order and repeated names are kept.
std::vector<std::string> shownScenes(const tinyxml2::XMLElement *root) {
  std::vector<std::string> names;
  const tinyxml2::XMLElement *first = root != nullptr ? root->FirstChildElement() : nullptr;
  if (first == nullptr || inactive(first))
    return names;
  for (const tinyxml2::XMLElement *set = first->FirstChildElement(); set != nullptr;
       set = set->NextSiblingElement()) {
    if (inactive(set))
      continue;
    for (const tinyxml2::XMLElement *node = set->FirstChildElement(); node != nullptr;
         node = node->NextSiblingElement()) {
      const char *name = node->Attribute("name");
      if (name != nullptr && !inactive(node))
        names.emplace_back(name);
    }
  }
  return names;
}

} // namespace

std::vector<ListedRenderer> parseListing(const char *text, int minVersion, int maxVersion) {
  std::vector<ListedRenderer> renderers;
  if (text == nullptr)
    return renderers;
  tinyxml2::XMLDocument document;
  document.Parse(text);
  if (document.Error())
    return renderers;
  const tinyxml2::XMLElement *root = document.FirstChildElement();
  if (root == nullptr)
    return renderers;
  for (const tinyxml2::XMLElement *element = root->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    long version = 0;
    long processId = 0;
    long port = 0;
    if (!readNumber(element, "version_major", version) ||
        !readNumber(element, "process_id", processId) ||
        !readNumber(element, "livelink_port", port))
      continue;
    // The range is tested while the version is still a long. Narrowing to int first could turn an
    // oversized number into one that seems to lie within the range.
    if (version < minVersion || version > maxVersion)
      continue;
    ListedRenderer renderer;
    renderer.versionMajor = static_cast<int>(version);
    renderer.processId = static_cast<std::int32_t>(processId);
    renderer.port = static_cast<int>(port);
    renderers.push_back(renderer);
  }
  return renderers;
}

SceneDescription parseSceneDescription(const char *text, const std::string &sceneName,
                                       int versionMajor) {
  SceneDescription description;
  if (text == nullptr)
    return description;
  tinyxml2::XMLDocument document;
  document.Parse(text);
  // A parse error is turned into a null root, so broken XML and a document without elements leave
  // by the same return, with every field at its default.
  const tinyxml2::XMLElement *root = document.Error() ? nullptr : document.FirstChildElement();
  if (root == nullptr)
    return description;
  description.readable = true;
  description.empty = sceneIsEmpty(root);
  // The empty name needs its own test because an element with name="" would otherwise match it.
  // Version 6 searches three levels and version 7 four.
  description.matches =
      !sceneName.empty() && sceneMatches(root, sceneName, versionMajor < 7 ? 3 : 4);
  description.shown = shownScenes(root);
  return description;
}

} // namespace kel::liveanswers

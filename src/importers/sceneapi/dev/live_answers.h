// Reading the XML answers of the live library's query interface: the listing
// of the running renderers and the description of one renderer's scene. The
// texts come from outside the plugin; anything that is not the expected XML
// reads as an empty listing, or as a scene that is neither empty nor matching.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel::liveanswers {

// One running renderer as the listing names it.
struct ListedRenderer {
  int versionMajor = 0;
  std::int32_t processId = 0;
  int port = 0;
};

// The renderers of versions minVersion..maxVersion in listing order: every
// child element of the root holding "version_major", "process_id" and
// "livelink_port" (searched in the element and below it, depth-first). A
// text without a root element lists nothing; an element lacking one of the
// three values is left out. Null lists nothing.
std::vector<ListedRenderer> parseListing(const char *text, int minVersion, int maxVersion);

struct SceneDescription {
  bool readable = false; // the text has a root element
  // The root has a first child element, and none of that element's children
  // has children of its own.
  bool empty = false;
  // An element whose "name" equals the scene name lies within the search
  // depth (three levels below version 7, else four, the root counting as
  // the first), outside model sets that are not "active".
  bool matches = false;
  // The names of the scenes shown: the "name" attributes of the elements two
  // levels below the root's first child, outside inactive model sets.
  std::vector<std::string> shown;
};

// Reads a scene description; an empty scene name matches nothing. Null reads
// as unreadable.
SceneDescription parseSceneDescription(const char *text, const std::string &sceneName,
                                       int versionMajor);

} // namespace kel::liveanswers

// A small document for the tests of edits and reloads: a group holding a
// textured mesh with a child mesh, a mesh beside it and, on demand, one more.
// Each field is one edit: the points of "Tri", the position of "Group", the
// colour of the material "Paint", the render visibility of "Side", whether
// "Extra" is there and whether "Side" is.
#pragma once

#include <string>

namespace teststage {

struct Stage {
  std::string triX = "10";
  std::string groupY = "50";
  std::string color = "[1, 0, 0]";
  std::string sideVisibility = "0";
  bool extra = false;
  bool side = true;
  std::string json() const {
    std::string text = R"({"version": 1, "materials": [{"type": "standard", "name": "Paint",
      "channels": {"color": true}, "params": {"color": )" +
                       color + R"(}}],
      "objects": [{"type": "null", "name": "Group", "position": [0, )" +
                       groupY + R"(, 0], "children": [
        {"type": "polygon", "name": "Box", "points": [[0,0,0],[1,0,0],[0,1,0]],
         "polygons": [[0,1,2]], "tags": [{"type": "texture", "material": "Paint"}],
         "children": [{"type": "polygon", "name": "Tri",
           "points": [[0,0,0],[)" +
                       triX + R"(,0,0],[0,10,0]], "polygons": [[0,1,2]]}]}]})";
    if (side)
      text += R"(, {"type": "polygon", "name": "Side", "params": {"render_visibility": )" +
              sideVisibility + R"(}, "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]]})";
    if (extra)
      text += R"(, {"type": "polygon", "name": "Extra", "points": [[0,0,0],[1,0,0],[0,1,0]],
                 "polygons": [[0,1,2]]})";
    return text + "]}";
  }
};

} // namespace teststage

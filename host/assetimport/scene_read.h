// Reading a model with the asset library, shared by the importer and the
// counting tool (assetcount): the library's reader without post-processing,
// then the faults a document can do without left out (each named in a
// warning), then the library's own full validation of what remains, which
// refuses cut and damaged files with its reason.
//
// Left out, with a warning:
// - null nodes in the scene graph (children lists with holes); a mesh that
//   no node uses once they are out (its node was the one lost) gets a node
//   of its own at the top level;
// - meshes without vertices (an empty solid), and meshes of points without
//   faces (point clouds);
// Set aside for the validation and given back after it:
// - lights and cameras that no node of the scene graph is named after (the
//   importer places them at the top level, with a warning).
// A scene that holds no mesh, light or camera at all (what a cut file leaves)
// is still refused by the validation.
#pragma once

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <string>
#include <vector>

namespace assetimport {

// What the read left out: a stable code ("import-null-node"), the line, and
// the mesh it concerns (empty: none).
struct ReadWarning {
  std::string code, line, object;
  friend bool operator==(const ReadWarning &, const ReadWarning &) = default;
};

struct SceneRead {
  const aiScene *scene = nullptr; // owned by the importer; null when refused
  std::string error;              // why it was refused
  std::vector<ReadWarning> warnings;
};

// Reads `path` with the importer (set up by the caller) and then runs the
// further post-processing steps `after` (0: none) on the validated scene.
SceneRead readModel(Assimp::Importer &importer, const std::string &path, unsigned after = 0);

} // namespace assetimport

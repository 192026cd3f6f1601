// Inside the asset importer: the asset library's scene turned into the
// operations that build a host document.
#pragma once

#include "assetimport.h"
#include "sink.h"

#include <string>

struct aiScene;

namespace assetimport::detail {

// Progress: the read of the file runs up to kReadShare, the conversion up to
// kBuildEnd, the checks of the finished document to 1.
constexpr double kReadShare = 0.6;
constexpr double kBuildEnd = 0.97;

// Issues the operations of the whole document; false with the reason in
// `error`. With `freeMeshes`, frees the scene's meshes as their last node is
// converted (a process that ends after the conversion leaves that to the
// system). `options` gives the unit override and the embedded textures'
// folder.
bool convertScene(aiScene &scene, const std::string &path, const ImportOptions &options, Sink &sink,
                  ImportStats &stats, std::string &error, bool freeMeshes = true);

} // namespace assetimport::detail

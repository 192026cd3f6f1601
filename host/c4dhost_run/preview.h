// --preview: a picture of the scene an Export has just written.
#pragma once

#include <string>

namespace c4dhost {

// After the command of that name: renders the scene file the Export
// command wrote into a PNG file with the preview renderer's defaults.
// Prints where the picture went, or why there is none, and returns whether
// it was written.
bool writePreview(const std::string &command, const std::string &scenePath,
                  const std::string &pngPath);

} // namespace c4dhost

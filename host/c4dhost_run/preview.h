// --preview: a picture of the scene an Export has just written.
#pragma once

#include <string>

namespace c4dhost {

// After the command of that name: renders the scene file the Export
// command wrote into a PNG file with the preview renderer's defaults.
// Prints where the picture went, or why there is none, and returns whether
// it was written. The picture never replaces the document, the scene or
// anything else the run read or wrote.
bool writePreview(const std::string &command, const std::string &scenePath,
                  const std::string &pngPath, const std::string &documentPath);

} // namespace c4dhost

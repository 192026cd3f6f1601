// --preview: a picture of the scene an Export has just written.
#pragma once

#include <string>

namespace c4dhost {

// How the preview looks: --preview-view (camera, persp, front, top, side and
// the other views of `vdx render --view`) and --preview-size WxH. Empty: the
// renderer's defaults (the scene's first camera, else persp; 960x540).
struct PreviewLook {
  std::string view;
  std::string size;
};

// Check a value of --preview-view or --preview-size; false with the message.
bool checkPreviewView(const std::string &name, std::string &error);
bool checkPreviewSize(const std::string &size, std::string &error);

// After the command of that name: renders the scene file the Export
// command wrote into a picture file (PNG; JPEG for .jpg and .jpeg). Prints
// where the picture went, or why there is none, and returns whether it was
// written. The picture never replaces the document, the scene or anything
// else the run read or wrote; a picture made again (a reload under --watch)
// replaces the earlier one.
bool writePreview(const std::string &command, const std::string &scenePath,
                  const std::string &pngPath, const std::string &documentPath,
                  const PreviewLook &look = {});

} // namespace c4dhost

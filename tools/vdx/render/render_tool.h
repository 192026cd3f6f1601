// `vdx render`: the command line of the preview renderer, and a one-call
// preview of a scene file for other programs.
#pragma once

#include "render.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace kel::vdx::render {

// The arguments after "render". Returns the exit status: 0 the picture was
// written, 1 the scene or the output failed, 2 bad usage.
int runRender(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
              std::ostream &err);

// The largest picture, in pixels.
inline constexpr long long kMaxPicturePixels = 1LL << 28;

// A picture size "WxH"; false with the reason ("needs WIDTHxHEIGHT in
// pixels, not '...'", or how far a size is too large).
bool parsePictureSize(const std::string &text, int &width, int &height, std::string &error);
// A view by name: camera, persp, front, back, left, right, side (the right
// view), top, bottom; kViewNames lists them for messages.
bool parseViewName(const std::string &name, View &view);
extern const char kViewNames[];

// Renders a scene file into a picture file (PNG, or JPEG for .jpg and .jpeg;
// another extension is refused), never over the scene. False with one line
// saying what failed in `error`; the scene's warnings and the render's notes
// are added to `notes` when it is given.
bool renderPreview(const std::string &scenePath, const std::string &picturePath,
                   const Options &options, std::string &error,
                   std::vector<std::string> *notes = nullptr);

} // namespace kel::vdx::render

// `vdx render`: the command line of the preview renderer, and a one-call
// preview of a scene file for other programs.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kel::vdx::render {

// The arguments after "render". Returns the exit status: 0 the picture was
// written, 1 the scene or the output failed, 2 bad usage.
int runRender(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
              std::ostream &err);

// Renders a scene file with the default settings into a PNG file. False
// with one line saying what failed in `error`.
bool renderPreview(const std::string &scenePath, const std::string &pngPath, std::string &error);

} // namespace kel::vdx::render

// Reading textures (PNG and JPEG, told apart by their first bytes) and
// writing the preview as PNG.
#pragma once

#include "render_scene.h"

#include <string>

namespace kel::vdx::render {

// Reads an image file as 8-bit RGB. On failure returns false with the
// reason in `error`.
bool readImage(const std::string &path, Texture &texture, std::string &error);

// The image as PNG bytes; false with the reason in `error`.
bool encodePng(const Image &image, std::string &bytes, std::string &error);

// Writes the image as a PNG file through the safe write: an earlier file is
// replaced only by a complete picture, a device is written as itself, the
// run's own files are refused. Nothing is left behind when it fails.
bool writePng(const Image &image, const std::string &path, std::string &error);

} // namespace kel::vdx::render

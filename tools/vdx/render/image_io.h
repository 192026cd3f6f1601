// Reading textures (PNG and JPEG, told apart by their first bytes, and TGA)
// and writing the preview as PNG.
#pragma once

#include "render_scene.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::vdx::render {

// The limits of one texture: the file's bytes, and its texels (16384 x 16384).
inline constexpr std::uint64_t kMaxTextureFileBytes = std::uint64_t{512} << 20;
inline constexpr long long kMaxTextureTexels = 1LL << 28;

// Decodes an image as 8-bit RGB; an image of more than maxTexels pixels is
// refused before it is decoded ("the image is too large (W x H)"), with its
// pixel count in *texels. On failure returns false with the reason in
// `error`.
bool decodeImage(std::string_view bytes, Texture &texture, std::string &error,
                 long long maxTexels = kMaxTextureTexels, long long *texels = nullptr);

// Reads an image file through the safe read (a regular file of at most
// kMaxTextureFileBytes; a folder, a device or a pipe is refused without
// blocking) and decodes it.
bool readImage(const std::string &path, Texture &texture, std::string &error);

// The image as PNG bytes; false with the reason in `error`.
bool encodePng(const Image &image, std::string &bytes, std::string &error);

// The pictures the renderer writes, by the output's name: ".png" (and a name
// without an extension, "-" or a device) PNG, ".jpg" and ".jpeg" JPEG, any
// other extension refused with the reason.
enum class PictureFormat { Png, Jpeg };
bool pictureFormatOf(const std::string &path, PictureFormat &format, std::string &error);
bool encodePicture(const Image &image, PictureFormat format, std::string &bytes,
                   std::string &error);
// Writes the picture through the safe write (as writePng), registered for
// the run as `role` (default: another output of this run).
bool writePicture(const Image &image, const std::string &path, PictureFormat format,
                  std::string &error, const std::string &role = {});

// Writes the image as a PNG file through the safe write: an earlier file is
// replaced only by a complete picture, a device is written as itself, the
// run's own files are refused. Nothing is left behind when it fails.
bool writePng(const Image &image, const std::string &path, std::string &error);

} // namespace kel::vdx::render

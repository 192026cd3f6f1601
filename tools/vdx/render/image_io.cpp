#include "image_io.h"

#include "safefile.h"

#include <png.h>
#include <turbojpeg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace kel::vdx::render {

namespace {

// Textures larger than this are refused rather than decoded.
constexpr long long kMaxTexturePixels = 1LL << 28;

bool readPng(const std::string &bytes, Texture &texture, std::string &error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    error = image.message;
    return false;
  }
  if (static_cast<long long>(image.width) * image.height > kMaxTexturePixels) {
    png_image_free(&image);
    error = "the image is too large (" + std::to_string(image.width) + " x " +
            std::to_string(image.height) + ")";
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  texture.width = static_cast<int>(image.width);
  texture.height = static_cast<int>(image.height);
  texture.rgb.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, texture.rgb.data(), 0, nullptr)) {
    error = image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

bool readJpeg(const std::string &bytes, Texture &texture, std::string &error) {
  tjhandle handle = tjInitDecompress();
  if (!handle) {
    error = tjGetErrorStr2(nullptr);
    return false;
  }
  auto *data = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data()));
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  bool ok =
      tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colorspace) == 0;
  if (!ok) {
    error = tjGetErrorStr2(handle);
  } else if (width <= 0 || height <= 0 ||
             static_cast<long long>(width) * height > kMaxTexturePixels) {
    error =
        "the image is too large (" + std::to_string(width) + " x " + std::to_string(height) + ")";
    ok = false;
  } else {
    texture.width = width;
    texture.height = height;
    texture.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
    ok = tjDecompress2(handle, data, size, texture.rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
    if (!ok)
      error = tjGetErrorStr2(handle);
  }
  tjDestroy(handle);
  return ok;
}

png_image pngFor(const Image &image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  return png;
}

} // namespace

bool readImage(const std::string &path, Texture &texture, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0)
    return readPng(bytes, texture, error);
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return readJpeg(bytes, texture, error);
  error = "neither a PNG nor a JPEG image";
  return false;
}

bool encodePng(const Image &image, std::string &bytes, std::string &error) {
  png_image png = pngFor(image);
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.rgb.data(), 0, nullptr)) {
    error = png.message;
    return false;
  }
  bytes.assign(size, '\0');
  png_image again = pngFor(image);
  if (!png_image_write_to_memory(&again, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
    error = again.message;
    return false;
  }
  bytes.resize(size);
  return true;
}

bool writePng(const Image &image, const std::string &path, std::string &error) {
  std::string bytes;
  if (!encodePng(image, bytes, error))
    return false;
  return safefile::writeFile(path, bytes, error);
}

} // namespace kel::vdx::render

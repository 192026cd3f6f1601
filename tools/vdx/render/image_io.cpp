/*
 * Turns PNG, JPEG and TGA bytes into RGB textures, and rendered images into PNG or JPEG bytes.
 * decodeImage picks a reader by signature, and the reader passes the size from the header through
 * fits before it allocates pixels, so a small file that claims huge sides is refused early. On the
 * way out, pictureFormatOf derives the format from the path, encodePicture builds the complete
 * file in memory, and only then does safefile write it. Failures come back as false with the
 * reason in the error argument.
 */
#include "image_io.h"

#include "safefile.h"

#include "tga_decode.h"

#include <png.h>
#include <turbojpeg.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace kel::vdx::render {

namespace {

std::string tooLarge(long long width, long long height) {
  return "the image is too large (" + std::to_string(width) + " x " + std::to_string(height) + ")";
}

// Whether an image of that size may be decoded; its texel count in *texels.
bool fits(long long width, long long height, long long maxTexels, long long *texels,
          std::string &error) {
  // Stored before the test, so the caller learns the count of a refused image too.
  if (texels)
    *texels = width * height;
  // The product is taken in long long, which two 31-bit sides cannot overflow. With a limit of
  // 65536 texels, 256 x 256 passes and 257 x 256 is refused.
  if (width <= 0 || height <= 0 || width * height > maxTexels) {
    error = tooLarge(width, height);
    return false;
  }
  return true;
}

bool readPng(std::string_view bytes, Texture &texture, std::string &error, long long maxTexels,
             long long *texels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    error = image.message;
    return false;
  }
  // The begin call leaves reader state allocated inside the image. The finish call releases it, so
  // giving up between the two needs png_image_free.
  if (!fits(image.width, image.height, maxTexels, texels, error)) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  texture.width = static_cast<int>(image.width);
  texture.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE depends on the format, which therefore has to be set first. The row stride of 0
  // passed below means tightly packed rows, matching this buffer.
  texture.rgb.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, texture.rgb.data(), 0, nullptr)) {
    error = image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

bool readJpeg(std::string_view bytes, Texture &texture, std::string &error, long long maxTexels,
              long long *texels) {
  tjhandle handle = tjInitDecompress();
  if (!handle) {
    error = tjGetErrorStr2(nullptr);
    return false;
  }
  // TurboJPEG's older calls take a non-const pointer although they only read from it, hence the
  // const_cast.
  auto *data = reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data()));
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  bool ok =
      tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colorspace) == 0;
  if (!ok) {
    error = tjGetErrorStr2(handle);
  } else if (!fits(width, height, maxTexels, texels, error)) {
    ok = false;
  } else {
    texture.width = width;
    texture.height = height;
    texture.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
    // A pitch of 0 means width * 3 bytes per row without padding, the layout the buffer was sized
    // for.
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

bool readTga(std::string_view bytes, Texture &texture, std::string &error, long long maxTexels,
             long long *texels) {
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int width = 0, height = 0;
  if (!tgaSize(data, size, &width, &height)) {
    error = "neither a PNG, a JPEG nor a TGA image";
    return false;
  }
  if (!fits(width, height, maxTexels, texels, error))
    return false;
  // The decoder owns the pixels it returns and reports the size again. They are copied into the
  // texture and handed back through tgaFree.
  unsigned char *pixels = tgaDecodeRgb(data, size, &width, &height);
  if (!pixels) {
    error = tgaFailure();
    return false;
  }
  texture.width = width;
  texture.height = height;
  texture.rgb.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 3);
  tgaFree(pixels);
  return true;
}

} // namespace

bool decodeImage(std::string_view bytes, Texture &texture, std::string &error, long long maxTexels,
                 long long *texels) {
  if (texels)
    *texels = 0;
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  // The length is tested first because the signature check reads eight bytes; the JPEG test below
  // guards its three bytes in the same way.
  if (bytes.size() >= 8 && png_sig_cmp(data, 0, 8) == 0)
    return readPng(bytes, texture, error, maxTexels, texels);
  if (bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return readJpeg(bytes, texture, error, maxTexels, texels);
  // TGA has no signature: its header is tried last.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    // readTga holds the length in an int, so longer input is turned away before that cast.
    error = "neither a PNG, a JPEG nor a TGA image";
    return false;
  }
  return readTga(bytes, texture, error, maxTexels, texels);
}

bool readImage(const std::string &path, Texture &texture, std::string &error) {
  std::string bytes;
  if (!safefile::readFile(path, bytes, error, kMaxTextureFileBytes))
    return false;
  return decodeImage(bytes, texture, error);
}

bool encodePng(const Image &image, std::string &bytes, std::string &error) {
  png_image png = pngFor(image);
  png_alloc_size_t size = 0;
  // This first pass only measures the encoded size; the second one writes into the buffer
  // allocated from it.
  if (!png_image_write_get_memory_size(png, size, 0, image.rgb.data(), 0, nullptr)) {
    error = png.message;
    return false;
  }
  bytes.assign(size, '\0');
  // Each pass gets a freshly filled png_image, so no state of the measuring pass reaches the
  // writing pass.
  png_image again = pngFor(image);
  if (!png_image_write_to_memory(&again, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
    error = again.message;
    return false;
  }
  bytes.resize(size);
  return true;
}

bool encodeJpeg(const Image &image, std::string &bytes, std::string &error) {
  tjhandle handle = tjInitCompress();
  if (!handle) {
    error = tjGetErrorStr2(nullptr);
    return false;
  }
  // A null buffer with size 0 makes TurboJPEG allocate the output itself. It must go back through
  // tjFree, which also accepts the null left by an early failure.
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  const bool ok = tjCompress2(handle, image.rgb.data(), image.width, 0, image.height, TJPF_RGB,
                              &jpeg, &size, TJSAMP_444, 92, 0) == 0;
  if (ok)
    bytes.assign(reinterpret_cast<const char *>(jpeg), size);
  else
    error = tjGetErrorStr2(handle);
  tjFree(jpeg);
  tjDestroy(handle);
  return ok;
}

bool pictureFormatOf(const std::string &path, PictureFormat &format, std::string &error) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  format = PictureFormat::Png;
  // Only a dot inside the last path component, and not at its start, begins an extension.
  // "out.d/view" and "out/.jpg" therefore count as having none and give PNG, while "out/a.JPG"
  // goes on to be matched in lower case.
  if (path == "-" || dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return true;
  std::string ext = path.substr(dot + 1);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png")
    return true;
  if (ext == "jpg" || ext == "jpeg") {
    format = PictureFormat::Jpeg;
    return true;
  }
  error = "pictures are written as PNG (.png) or JPEG (.jpg, .jpeg), not as ." + ext;
  return false;
}

bool encodePicture(const Image &image, PictureFormat format, std::string &bytes,
                   std::string &error) {
  return format == PictureFormat::Jpeg ? encodeJpeg(image, bytes, error)
                                       : encodePng(image, bytes, error);
}

bool writePicture(const Image &image, const std::string &path, PictureFormat format,
                  std::string &error, const std::string &role) {
  std::string bytes;
  // Encoding finishes before the path is touched, so a picture that cannot be encoded leaves an
  // earlier file as it was.
  if (!encodePicture(image, format, bytes, error))
    return false;
  safefile::WriteOptions options;
  if (!role.empty())
    options.role = role;
  return safefile::writeFile(path, bytes, error, options);
}

bool writePng(const Image &image, const std::string &path, std::string &error) {
  std::string bytes;
  if (!encodePng(image, bytes, error))
    return false;
  return safefile::writeFile(path, bytes, error);
}

} // namespace kel::vdx::render

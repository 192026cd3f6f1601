// Fuzz entry for the preview renderer's input: the bytes as a texture image
// (PNG, JPEG or TGA, within a small texel limit) and as a scene file, which,
// when it builds, is rendered into a small picture from its camera and from
// two framing views. Any bytes must give a picture or a reason, never a
// crash, a hang or a read outside what was given.
#include "image_io.h"
#include "render.h"
#include "render_scene.h"
#include "vdx_reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kel::vdx::render;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  constexpr long long kTexels = 1 << 16;

  Texture texture;
  std::string error;
  long long texels = 0;
  if (decodeImage(bytes, texture, error, kTexels, &texels)) {
    if (texture.width <= 0 || texture.height <= 0 ||
        static_cast<long long>(texture.width) * texture.height > kTexels ||
        texture.rgb.size() != static_cast<std::size_t>(texture.width) * texture.height * 3)
      __builtin_trap();
  } else if (error.empty()) {
    __builtin_trap();
  }

  kel::vdx::ParseResult parsed = kel::vdx::parse(bytes);
  if (!parsed.ok())
    return 0;
  auto document = std::make_shared<const kel::vdx::Node>(std::move(*parsed.document));
  SceneError sceneError;
  const auto scene = buildScene(document, {}, sceneError, kTexels);
  if (!scene) {
    if (sceneError.message.empty() || sceneError.offset > size)
      __builtin_trap();
    return 0;
  }
  for (const View view : {View::Camera, View::Persp, View::Top}) {
    Options options;
    options.width = 8;
    options.height = 6;
    options.samples = 2;
    options.threads = 1;
    options.view = view;
    Image image;
    Stats stats;
    if (renderScene(*scene, options, image, stats, error)) {
      if (image.width != 8 || image.height != 6 || image.rgb.size() != 8 * 6 * 3)
        __builtin_trap();
    } else if (error.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}

// libFuzzer entry: any bytes as an answer of the live library's query
// interface, read both as a listing of renderers and as a scene description.
// The first byte picks the renderer version the description is read for.
#include "live_answers.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const int version = data[0] % 12;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  for (const kel::liveanswers::ListedRenderer &renderer :
       kel::liveanswers::parseListing(text.c_str(), 8, 9)) {
    if (renderer.versionMajor < 8 || renderer.versionMajor > 9)
      __builtin_trap();
  }
  const kel::liveanswers::SceneDescription scene =
      kel::liveanswers::parseSceneDescription(text.c_str(), "tree", version);
  if (!scene.readable && (scene.empty || scene.matches || !scene.shown.empty()))
    __builtin_trap();
  return 0;
}

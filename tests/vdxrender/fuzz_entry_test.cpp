// The preview renderer's fuzz entry over the inputs of its corpus folder, with any
// compiler: each input is a scene that renders or an image that decodes.
#include "files.h"
#include "image_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

TEST(PreviewFuzzEntry, EverySeedIsASceneOrAnImageAndPassesTheEntry) {
  std::size_t seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(PREVIEW_SEEDS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    const std::string bytes = testsupport::readFile(entry.path());
    if (entry.path().extension() != ".vdx") {
      kel::vdx::render::Texture texture;
      std::string error;
      EXPECT_TRUE(kel::vdx::render::decodeImage(bytes, texture, error)) << error;
    }
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()),
        0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

} // namespace

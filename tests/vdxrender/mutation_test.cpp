// Damaged scene files: whatever the reader accepts, the renderer either
// draws or refuses with the place and the reason, and never reads outside
// the arrays it was given (the sanitizer build checks that).
#include "rng.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace rendertest;

namespace {

// Writes one scene with a mesh, hair and a mesh light, then damages copies of it and takes each
// through parse, buildScene and renderScene. A copy that fails to parse is skipped; one that
// parses must either build or give an error with a place and a message, and a built one must
// either render or say why. This is done twice, with binary arrays and with text ones.
std::string fullScene(bool binaryArrays) {
  SceneText scene(binaryArrays);
  scene.camera("cam", {0, 0, 30}, {0, 0, -1});
  kelScene_api &api = scene.api();
  api.beginObject("mesh", 1);
  api.beginGeometry("triangles");
  const float vertices[] = {-10, -10, 0, 10, -10, 0, 10, 10, 0, -10, 10, 0};
  const float normals[] = {0, 0, 1, 0, 0, 1};
  const float uvs[] = {0, 0, 1, 0, 1, 1, 0, 1};
  const std::int32_t triangles[] = {0, 1, 2, 0, 2, 3};
  const std::int32_t cornerNormals[] = {0, 1, 0, 1, 0, 1};
  auto array = [&](const char *name, ValueKind base, const void *data, std::uint32_t count) {
    const ArrayRef ref{data, count};
    api.setAttribute(name, arrayOf(base), &ref);
  };
  // Counts are in elements of the given kind: the 12 floats make 4 Float3 vertices, while the 8
  // floats of the uvs go in as 8 single Floats.
  array("vertices", ValueKind::Float3, vertices, 4);
  array("normals", ValueKind::Float3, normals, 2);
  array("triangles_norm", ValueKind::Int, cornerNormals, 6);
  array("uv_tex", ValueKind::Float, uvs, 8);
  array("triangles_uv", ValueKind::Int, triangles, 6);
  array("triangles", ValueKind::Int, triangles, 6);
  api.endGeometry();
  scene.endObject({0.2f, 0.4f, 0.6f});
  // Two hairs, of 3 and 2 points: the lengths add up to the five points and five radii.
  scene.curves("hair", {0, -8, 1, 0, 0, 1, 0, 8, 1, 3, 0, 1, 3, 4, 1},
               {0.5f, 0.3f, 0.1f, 0.2f, 0.2f}, {3, 2});
  scene.endObject({0, 0, 1});
  scene.light("lamp", "kel_mesh_light", 100, {1, 1, 1}, 2);
  return scene.text();
}

TEST(RenderMutations, DamagedScenesAreDrawnOrRefusedWithTheirPlace) {
  // Binary blocks, and numbers in text (where damage makes numbers of any
  // size).
  for (const bool binaryArrays : {true, false}) {
    SCOPED_TRACE(binaryArrays ? "binary arrays" : "text arrays");
    const std::string original = fullScene(binaryArrays);
    testsupport::Rng rng(0x5eed2026);
    int drawn = 0, refused = 0;
    for (int round = 0; round < 2000; ++round) {
      std::string bytes = original;
      const std::size_t changes = 1 + rng.below(4);
      // Positions may repeat, and a byte may be given its old value. In text mode the new
      // characters are those found in numbers, but they can land anywhere, on names and braces
      // too.
      for (std::size_t k = 0; k < changes; ++k)
        bytes[rng.below(bytes.size())] =
            binaryArrays ? static_cast<char>(rng.below(256)) : "0123456789.e-+ 9"[rng.below(16)];
      kel::vdx::ParseResult parsed = kel::vdx::parse(bytes);
      if (!parsed.ok())
        continue;
      auto document = std::make_shared<const kel::vdx::Node>(std::move(*parsed.document));
      kel::vdx::render::SceneError error;
      const auto scene = kel::vdx::render::buildScene(document, {}, error);
      if (!scene) {
        ++refused;
        EXPECT_LT(error.offset, bytes.size()) << "round " << round;
        EXPECT_FALSE(error.message.empty()) << "round " << round;
        continue;
      }
      kel::vdx::render::Options options = small(16, 12);
      options.samples = 2;
      kel::vdx::render::Image image;
      kel::vdx::render::Stats stats;
      std::string why;
      // A failure here needs a reason but counts as neither drawn nor refused.
      if (kel::vdx::render::renderScene(*scene, options, image, stats, why)) {
        ++drawn;
        EXPECT_EQ(image.rgb.size(), 16u * 12u * 3u);
      } else {
        EXPECT_FALSE(why.empty());
      }
    }
    // The damage reaches both outcomes.
    EXPECT_GT(drawn, 200);
    EXPECT_GT(refused, 20);
  }
}

} // namespace

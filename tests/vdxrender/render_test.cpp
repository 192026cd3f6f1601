// Pictures of small scenes with known answers, checked on single pixels:
// what the camera sees, textures where their coordinates put them, lights
// and shadows, the framing views and the checking modes.
#include "image_io.h"
#include "support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "files.h"

#include <string>

using namespace rendertest;
using kel::vdx::render::Image;
using kel::vdx::render::Options;
using kel::vdx::render::Shading;
using kel::vdx::render::View;

namespace {

const Vec3 kRed{1, 0, 0};

// A camera at z = 5 looking at a red 20 x 20 quad in the plane z = 0.
std::string redQuadFacing(Vec3 direction) {
  SceneText scene;
  scene.camera("cam", {0, 0, 5}, direction);
  scene.beginGroup("g");
  scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, kRed);
  scene.endGroup();
  return scene.text();
}

TEST(Render, RedQuadFillingTheViewIsRedInTheCentre) {
  const Image image = render(redQuadFacing({0, 0, -1}));
  ASSERT_EQ(image.width, 64);
  for (const auto &[x, y] : {std::pair{32, 24}, {2, 2}, {61, 45}}) {
    const Pixel p = pixel(image, x, y);
    EXPECT_GT(p[0], 150) << x << "," << y;
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
  }
}

TEST(Render, CameraLookingAwayShowsTheBackground) {
  const Image image = render(redQuadFacing({0, 0, 1}));
  for (const auto &[x, y] : {std::pair{32, 24}, {0, 0}, {63, 47}})
    EXPECT_EQ(pixel(image, x, y), kBackground) << x << "," << y;
}

// The camera's placement matrix carries the camera: moved 100 along +x, it
// sees the quad only when the quad is moved with it.
TEST(Render, CameraPlacementMatrixMovesTheCamera) {
  const double moved[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1};
  for (const float quadX : {0.0f, 100.0f}) {
    SceneText scene;
    scene.camera("cam", {0, 0, 5}, {0, 0, -1}, 90, moved);
    scene.quad("quad", {quadX - 10, -10, 0}, {quadX + 10, -10, 0}, {quadX + 10, 10, 0},
               {quadX - 10, 10, 0}, kRed);
    const Pixel centre = pixel(render(scene.text()), 32, 24);
    EXPECT_EQ(centre == kBackground, quadX == 0) << quadX;
  }
}

// Nested group transforms place a mesh: the quad, moved 100 along +x by the
// outer group and back by the inner one, stays in front of the camera.
TEST(Render, NestedGroupTransformsCompose) {
  const double right[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1};
  const double left[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -100, 0, 0, 1};
  SceneText scene;
  scene.camera("cam", {0, 0, 5}, {0, 0, -1});
  scene.beginGroup("outer", right);
  scene.beginGroup("inner", left);
  scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, kRed);
  scene.endGroup();
  scene.endGroup();
  EXPECT_GT(pixel(render(scene.text()), 32, 24)[0], 200);
}

// Four texels of four colours; v runs down the image, so (0, 0) is the top
// left texel.
const Pixel kTexels[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};

void writeTexture(const std::string &path, bool jpeg) {
  const int size = jpeg ? 32 : 2; // a JPEG keeps flat blocks of 8 pixels
  Image image;
  image.width = image.height = size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const Pixel &c = kTexels[(y * 2 / size) * 2 + x * 2 / size];
      for (int k = 0; k < 3; ++k)
        image.rgb.push_back(static_cast<std::uint8_t>(c[k]));
    }
  if (!jpeg) {
    std::string error;
    ASSERT_TRUE(kel::vdx::render::writePng(image, path, error)) << error;
    return;
  }
  tjhandle handle = tjInitCompress();
  unsigned char *bytes = nullptr;
  unsigned long size_ = 0;
  ASSERT_EQ(tjCompress2(handle, image.rgb.data(), size, 0, size, TJPF_RGB, &bytes, &size_,
                        TJSAMP_444, 100, 0),
            0);
  testsupport::writeFile(path, std::string(reinterpret_cast<char *>(bytes), size_));
  tjFree(bytes);
  tjDestroy(handle);
}

TEST(Render, TexturedQuadShowsTheCornerColoursWhereTheUvsPutThem) {
  testsupport::TempDir dir;
  struct Case {
    const char *file;
    bool jpeg;
    std::vector<float> uvs; // of the corners bottom left, bottom right, top right, top left
    // Texel seen at the picture's top left, top right, bottom left, bottom right.
    int seen[4];
  } cases[] = {
      {"upright.png", false, {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3}},
      {"upright.jpg", true, {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3}},
      // u turned around: left and right swap.
      {"mirrored.png", false, {1, 1, 0, 1, 0, 0, 1, 0}, {1, 0, 3, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    writeTexture((dir / c.file).string(), c.jpeg);
    SceneText scene;
    scene.camera("cam", {0, 0, 10}, {0, 0, -1});
    // Relative to the scene's folder.
    scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {0.5f, 0.5f, 0.5f},
               c.file, c.uvs);
    const Image image = render(scene.text(), small(), dir.path().string());
    // The quad spans the picture's width; sample well inside each quarter.
    const int xs[2] = {20, 44}, ys[2] = {12, 36};
    for (int k = 0; k < 4; ++k) {
      const Pixel p = pixel(image, xs[k % 2], ys[k / 2]);
      const Pixel &want = kTexels[c.seen[k]];
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(p[i], want[i], 40) << "quarter " << k;
    }
  }
}

TEST(Render, MissingTextureShowsTheDiffuseColourWithAWarning) {
  SceneText scene;
  scene.camera("cam", {0, 0, 10}, {0, 0, -1});
  scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {0, 1, 0},
             "/nonexistent/texture.png");
  const std::string text = scene.text();
  auto document = std::make_shared<const kel::vdx::Node>(testsupport::readBack(text));
  kel::vdx::render::SceneError error;
  const auto built = kel::vdx::render::buildScene(document, {}, error);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->warnings.size(), 1u);
  EXPECT_NE(built->warnings[0].find("/nonexistent/texture.png"), std::string::npos);
  const Pixel p = pixel(render(text), 32, 24);
  EXPECT_EQ(p[0], 0);
  EXPECT_GT(p[1], 200);
}

// A white floor under a point light, a box between them: the box's shadow
// is dark, the open floor takes the light's colour.
TEST(Render, PointLightColoursTheFloorAndTheBoxCastsAShadow) {
  const double above[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 50, 0, 1};
  SceneText scene;
  scene.camera("cam", {0, 100, 0.01f}, {0, -1, 0}, 90);
  scene.quad("floor", {-100, 0, 100}, {100, 0, 100}, {100, 0, -100}, {-100, 0, -100}, {1, 1, 1});
  scene.box("blocker", {-20, 20, -20}, {20, 21, 20}, {1, 1, 1});
  scene.beginGroup("lamp", above);
  scene.light("lamp", "kel_point_light", 100, {1, 0.5f, 0});
  scene.endGroup();
  const Image image = render(scene.text(), small(65, 65));
  // Looking down: the blocker covers the centre (8 pixels to each side);
  // its shadow on the floor is larger (11 pixels), the light being close.
  // Look just beside the blocker, then far out in the open.
  const Pixel open = pixel(image, 3, 32);
  EXPECT_GT(open[0], 100);
  EXPECT_NEAR(open[1], open[0] / 2, 12);
  EXPECT_LT(open[2], 20);
  const Pixel shadow = pixel(image, 32 + 10, 32);
  EXPECT_LT(shadow[0], open[0] / 3) << "inside the shadow";
}

// A mesh light of some extent with many samples gives a soft shadow: the
// edge of the shadow is between dark and lit.
TEST(Render, MeshLightWithSamplesGivesSoftShadows) {
  const double above[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 60, 0, 1};
  auto sceneText = [&] {
    SceneText scene;
    scene.camera("cam", {0, 100, 0.01f}, {0, -1, 0}, 90);
    scene.quad("floor", {-100, 0, 100}, {100, 0, 100}, {100, 0, -100}, {-100, 0, -100}, {1, 1, 1});
    scene.box("blocker", {-100, 30, -100}, {0, 31, 100}, {1, 1, 1});
    scene.beginGroup("softbox", above);
    scene.light("softbox", "kel_mesh_light", 100, {1, 1, 1}, 30);
    scene.endGroup();
    return scene.text();
  };
  Options options = small(65, 65);
  options.samples = 64;
  const Image image = render(sceneText(), options);
  // Under the blocker's edge (x = 0 at column 32), on the floor.
  int partial = 0;
  for (int x = 33; x < 45; ++x) {
    const int r = pixel(image, x, 32)[0];
    partial += r > 30 && r < 200;
  }
  EXPECT_GT(partial, 2);
}

TEST(Render, HairCurvesAreThinTubes) {
  SceneText scene;
  scene.camera("cam", {0, 0, 10}, {0, 0, -1});
  // Hairs of a single point have no segment to show.
  scene.curves("stubs", {5, 5, 0}, {0.5f}, {1});
  scene.endObject(kRed);
  // A vertical hair through the centre, thicker at the root.
  scene.curves("hair", {0, -8, 0, 0, 0, 0, 0, 8, 0}, {0.5f, 0.3f, 0.1f}, {3});
  scene.endObject({0, 0, 1});
  const Image image = render(scene.text());
  EXPECT_GT(pixel(image, 32, 24)[2], 150);
  EXPECT_EQ(pixel(image, 20, 24), kBackground);
}

// The framing views look as the host's views of those names: a marker at
// +x is right of centre from the front, the top and the persp view, and
// left of it from the back.
TEST(Render, FramingViewsLookAsTheHostsViews) {
  SceneText scene;
  scene.box("box", {-10, -10, -10}, {10, 10, 10}, {0.5f, 0.5f, 0.5f});
  scene.box("marker", {10, -2, -2}, {14, 2, 2}, kRed);
  scene.box("top marker", {-2, 10, 6}, {2, 14, 10}, {0, 0, 1});
  const std::string text = scene.text();
  struct Case {
    View view;
    const char *name;
    bool markerRight;
  } cases[] = {
      {View::Front, "front", true},
      {View::Back, "back", false},
      {View::Top, "top", true},
      {View::Persp, "persp", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Options options = small(96, 64);
    options.view = c.view;
    const Image image = render(text, options);
    int redLeft = 0, redRight = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const Pixel p = pixel(image, x, y);
        if (p[0] > 100 && p[1] < 30 && p[2] < 30)
          ++(x < image.width / 2 ? redLeft : redRight);
      }
    EXPECT_GT(c.markerRight ? redRight : redLeft, 0);
    EXPECT_EQ(c.markerRight ? redLeft : redRight, 0);
  }
  // From the top, host +z (scene -z) is up the picture: the blue marker at
  // scene +z is in the lower half.
  Options top = small(96, 64);
  top.view = View::Top;
  const Image image = render(text, top);
  int lower = 0, upper = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const Pixel p = pixel(image, x, y);
      if (p[2] > 100 && p[0] < 30)
        ++(y < image.height / 2 ? upper : lower);
    }
  EXPECT_GT(lower, 0);
  EXPECT_EQ(upper, 0);
}

TEST(Render, CheckingModes) {
  const std::string text = redQuadFacing({0, 0, -1});
  Options normals = small();
  normals.shading = Shading::Normals;
  // The quad faces +z, towards the camera.
  const Pixel n = pixel(render(text, normals), 32, 24);
  EXPECT_NEAR(n[0], 128, 2);
  EXPECT_NEAR(n[1], 128, 2);
  EXPECT_EQ(n[2], 255);

  Options wireframe = small();
  wireframe.shading = Shading::Wireframe;
  const Image image = render(text, wireframe);
  // The quad's diagonal runs through the centre; a pixel off it is plain grey.
  EXPECT_LT(pixel(image, 32, 24)[0], 60);
  const Pixel plain = pixel(image, 40, 10);
  EXPECT_GT(plain[0], 150);
  EXPECT_EQ(plain[0], plain[2]);
}

} // namespace

// Pictures of small scenes with known answers, checked on single pixels:
// what the camera sees, textures where their coordinates put them, lights
// and shadows, the framing views and the checking modes.
#include "image_io.h"
#include "support.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "files.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <sys/stat.h>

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

enum class Format { Png, Jpeg, Tga, TgaRunLength };

// A TGA image of 24-bit pixels: uncompressed, rows from the bottom; or run
// length encoded (each row one run packet of its first pixel and one raw
// packet of the rest), rows from the top.
std::string tga(const Image &image, bool runLength) {
  std::string out(18, '\0');
  out[2] = runLength ? 10 : 2;
  out[12] = static_cast<char>(image.width);
  out[14] = static_cast<char>(image.height);
  out[16] = 24;
  out[17] = runLength ? 0x20 : 0;
  for (int row = 0; row < image.height; ++row) {
    const int y = runLength ? row : image.height - 1 - row;
    auto put = [&](int x) {
      const std::uint8_t *p = image.at(x, y);
      out += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
    };
    if (!runLength) {
      for (int x = 0; x < image.width; ++x)
        put(x);
      continue;
    }
    out += static_cast<char>(0x80); // a run of one pixel
    put(0);
    out += static_cast<char>(image.width - 2); // a raw packet of the rest
    for (int x = 1; x < image.width; ++x)
      put(x);
  }
  return out;
}

void writeTexture(const std::string &path, Format format) {
  const int size = format == Format::Jpeg ? 32 : 2; // a JPEG keeps flat blocks of 8 pixels
  Image image;
  image.width = image.height = size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const Pixel &c = kTexels[(y * 2 / size) * 2 + x * 2 / size];
      for (int k = 0; k < 3; ++k)
        image.rgb.push_back(static_cast<std::uint8_t>(c[k]));
    }
  if (format == Format::Png) {
    std::string error;
    ASSERT_TRUE(kel::vdx::render::writePng(image, path, error)) << error;
    return;
  }
  if (format != Format::Jpeg) {
    testsupport::writeFile(path, tga(image, format == Format::TgaRunLength));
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
    Format format;
    std::vector<float> uvs; // of the corners bottom left, bottom right, top right, top left
    // Texel seen at the picture's top left, top right, bottom left, bottom right.
    int seen[4];
  } cases[] = {
      {"upright.png", Format::Png, {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3}},
      {"upright.jpg", Format::Jpeg, {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3}},
      {"upright.tga", Format::Tga, {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3}},
      {"runs.tga", Format::TgaRunLength, {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 3}},
      // u turned around: left and right swap.
      {"mirrored.png", Format::Png, {1, 1, 0, 1, 0, 0, 1, 0}, {1, 0, 3, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    writeTexture((dir / c.file).string(), c.format);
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

namespace {

// Coordinates at the edge of single precision, and of none: every view
// renders without stopping (the ray tracer refuses rays beyond its range by
// aborting), what cannot be shown is named in a warning or a note.
TEST(Render, ExtremeCoordinatesNeverStopTheRender) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double far[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1e30, 0, 0, 1};
  struct Case {
    const char *what;
    std::string text;
    std::string warning; // the start of the scene's first warning, or empty
    std::string note;    // the start of the render's first note, or empty
  };
  auto withQuad = [](const std::function<void(SceneText &)> &more, bool camera = false) {
    SceneText scene;
    if (camera)
      scene.camera("far", {0, 0, 1e30f}, {0, 0, -1});
    scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, kRed);
    more(scene);
    return scene.text();
  };
  const Case cases[] = {
      {"a point far beyond the range", withQuad([](SceneText &s) {
         s.mesh("far", {0, -1.5e10f, 4e18f, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 1, 2, 3});
         s.endObject(kRed);
       }),
       "mesh \"far\" reaches farther than 1e17 units from the origin", ""},
      {"the largest finite coordinates", withQuad([](SceneText &s) {
         s.mesh("huge", {3e38f, 3e38f, -3e38f, -3e38f, 0, 0, 0, 3e38f, 0}, {0, 1, 2});
         s.endObject(kRed);
       }),
       "mesh \"huge\" reaches farther", ""},
      {"vertices of no finite place", withQuad([&](SceneText &s) {
         s.mesh("broken", {nan, 0, 0, inf, 1, 0, 0, -inf, 0, 1, 1, 1}, {0, 1, 2, 1, 2, 3});
         s.endObject(kRed);
       }),
       "mesh \"broken\": 3 vertices have no finite place", ""},
      {"a camera far away", withQuad([](SceneText &) {}, true), "",
       "camera \"far\" stands farther than 1e18 units from the origin"},
      {"a light and hair far away", withQuad([&](SceneText &s) {
         s.beginGroup("away", far);
         s.light("lamp", "kel_point_light", 100, {1, 1, 1});
         s.endGroup();
         s.curves("hair", {0, 0, 1, 0, 1e20f, 1}, {3e38f, 3e38f}, {2});
         s.endObject({0, 0, 1});
       }),
       "curves \"hair\" reaches farther", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto document = std::make_shared<const kel::vdx::Node>(testsupport::readBack(c.text));
    kel::vdx::render::SceneError sceneError;
    const auto scene = kel::vdx::render::buildScene(document, {}, sceneError);
    ASSERT_TRUE(scene) << sceneError.message;
    if (c.warning.empty()) {
      EXPECT_TRUE(scene->warnings.empty()) << scene->warnings.front();
    } else {
      EXPECT_TRUE(!scene->warnings.empty() && scene->warnings[0].rfind(c.warning, 0) == 0)
          << (scene->warnings.empty() ? "no warning" : scene->warnings[0]);
    }
    for (const View view : {View::Camera, View::Persp, View::Front, View::Top}) {
      Options options = small();
      options.view = view;
      options.samples = 2;
      Image image;
      kel::vdx::render::Stats stats;
      std::string error;
      ASSERT_TRUE(kel::vdx::render::renderScene(*scene, options, image, stats, error)) << error;
      if (view == View::Camera && !c.note.empty()) {
        EXPECT_TRUE(!stats.notes.empty() && stats.notes[0].rfind(c.note, 0) == 0);
      }
    }
  }
}

} // namespace

namespace {

// Builds the scene of one quad per texture path, all in view.
std::optional<kel::vdx::render::Scene>
texturedQuads(const std::vector<std::string> &paths,
              long long budget = kel::vdx::render::kTexelBudget) {
  SceneText scene;
  scene.camera("cam", {0, 0, 10}, {0, 0, -1});
  for (const std::string &path : paths)
    scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {0, 1, 0}, path);
  auto document = std::make_shared<const kel::vdx::Node>(testsupport::readBack(scene.text()));
  kel::vdx::render::SceneError error;
  auto built = kel::vdx::render::buildScene(document, {}, error, budget);
  EXPECT_TRUE(built) << error.message;
  return built;
}

// What is no image file is left out at once with a warning: a folder, an
// endless device and a pipe nobody writes are never read into memory or
// waited on.
TEST(Render, TexturesThatAreNoImageFileAreLeftOutWithAWarning) {
  testsupport::TempDir dir;
  const std::string fifo = (dir / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = testsupport::writeFile(dir / "text.png", "not an image");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.path().string(), "is a folder"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {text, "neither a PNG, a JPEG nor a TGA image"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const auto scene = texturedQuads({c.path});
    ASSERT_TRUE(scene);
    ASSERT_EQ(scene->warnings.size(), 1u);
    EXPECT_EQ(scene->warnings[0], "texture \"" + c.path + "\" cannot be read (" + c.reason +
                                      "); its material shows its diffuse colour");
    EXPECT_TRUE(scene->textures.empty());
    EXPECT_EQ(scene->materials.back().texture, -1);
  }
}

// A file is one texture however its path is spelt; textures past the
// scene's budget of texels are left out, each with a warning.
TEST(Render, ATextureFileIsReadOnceAndTexturesKeepToTheBudget) {
  testsupport::TempDir dir;
  writeTexture((dir / "a.png").string(), Format::Png);
  writeTexture((dir / "b.png").string(), Format::Png);
  std::filesystem::create_symlink("a.png", dir / "link.png");
  std::filesystem::create_directory(dir / "sub");
  const std::string d = dir.path().string();
  std::vector<std::string> spellings = {d + "/a.png", d + "//a.png", d + "/./a.png",
                                        d + "/sub/../a.png", d + "/link.png"};
  for (int i = 0; i < 40; ++i)
    spellings.push_back(d + std::string(static_cast<std::size_t>(i + 1), '/') + "a.png");
  auto scene = texturedQuads(spellings, 4);
  ASSERT_TRUE(scene);
  EXPECT_TRUE(scene->warnings.empty()) << scene->warnings.front();
  EXPECT_EQ(scene->textures.size(), 1u);

  spellings.push_back(d + "/b.png");
  scene = texturedQuads(spellings, 6);
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->textures.size(), 1u);
  ASSERT_EQ(scene->warnings.size(), 1u);
  EXPECT_EQ(scene->warnings[0], "texture \"" + d +
                                    "/b.png\" is left out: its 4 texels pass what is left of the "
                                    "render's budget of 6 texels for textures; its material "
                                    "shows its diffuse colour");
}

} // namespace

namespace {

// A light behind the quad leaves its face to the camera dark: the headlight
// comes on beside it, with a note; a light in front keeps the picture as
// the file lights it.
TEST(Render, TheHeadlightStaysOnWhenTheScenesLightsLeaveTheViewDark) {
  for (const float z : {-50.0f, 50.0f}) {
    SCOPED_TRACE(z);
    const double at[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, z, 1};
    SceneText scene;
    scene.camera("cam", {0, 0, 10}, {0, 0, -1});
    scene.quad("quad", {-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}, {1, 1, 1});
    scene.beginGroup("lamp", at);
    scene.light("lamp", "kel_point_light", 100, {1, 1, 1});
    scene.endGroup();
    auto document = std::make_shared<const kel::vdx::Node>(testsupport::readBack(scene.text()));
    kel::vdx::render::SceneError sceneError;
    const auto built = kel::vdx::render::buildScene(document, {}, sceneError);
    ASSERT_TRUE(built);
    Image image;
    kel::vdx::render::Stats stats;
    std::string error;
    ASSERT_TRUE(kel::vdx::render::renderScene(*built, small(), image, stats, error)) << error;
    EXPECT_GT(pixel(image, 32, 24)[0], 150);
    if (z < 0) {
      ASSERT_EQ(stats.notes.size(), 1u);
      EXPECT_EQ(stats.notes[0],
                "the scene's lights leave the view dark; the headlight is on beside them");
    } else {
      EXPECT_TRUE(stats.notes.empty());
    }
  }
}

} // namespace

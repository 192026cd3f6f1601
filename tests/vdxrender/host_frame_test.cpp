// Documents of the in-memory host exported by the translators and rendered:
// the root group's z mirror and the cameras' own mirror together show the
// scene as the host shows it.
#include "matrix_checks.h"
#include "memory_scene.h"
#include "support.h"

#include <gtest/gtest.h>

#include <numbers>

using namespace rendertest;

namespace {

// A cube of edge 10 around `centre`, and a camera of 60 degrees placed by
// `camera`; the rendered picture.
kel::vdx::render::Image exported(const hostapi::Vector &centre, const hostapi::Matrix &camera) {
  testsupport::MemoryScene scene;
  scene.doc.setFileName("frame.c4d");
  std::vector<hostapi::Vector> points;
  for (int i = 0; i < 8; ++i)
    points.push_back({i & 1 ? 5.0 : -5.0, i & 2 ? 5.0 : -5.0, i & 4 ? 5.0 : -5.0});
  scene.doc.addObject(hostapi::kObjectPolygon, "cube")
      .setPosition(centre)
      .setPoints(points)
      .setPolygons(
          {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}});
  scene.doc.addObject(hostapi::kObjectCamera, "cam")
      .setMatrix(camera)
      .setFloat(hostapi::kCameraFov, std::numbers::pi / 3);
  scene.open();
  scene.exporter.exportDocument(&scene.doc);
  return render(scene.output(), small(96, 64));
}

struct Spread {
  int left = 0, right = 0, upper = 0, lower = 0;
};

Spread spread(const kel::vdx::render::Image &image) {
  Spread s;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (pixel(image, x, y) != kBackground) {
        ++(x < image.width / 2 ? s.left : s.right);
        ++(y < image.height / 2 ? s.upper : s.lower);
      }
  return s;
}

TEST(HostFrame, ObjectsAppearWhereTheHostShowsThem) {
  using testsupport::axesMatrix;
  // Unturned, the host's camera looks along +z: in the scene's mirrored
  // frame that is down -z, with +x on the right and +y up.
  const hostapi::Matrix front = axesMatrix({0, 0, -60}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  // Turned around, from the other side: +x is on the left.
  const hostapi::Matrix back = axesMatrix({0, 0, 60}, {-1, 0, 0}, {0, 1, 0}, {0, 0, -1});
  // Where the cube must show: -1 left or lower half only, +1 right or
  // upper half only, 0 either.
  struct Case {
    const char *what;
    hostapi::Vector centre;
    const hostapi::Matrix &camera;
    int horizontal, vertical;
  } cases[] = {
      {"+x from the front", {15, 0, 0}, front, 1, 0},
      {"-x from the front", {-15, 0, 0}, front, -1, 0},
      {"+y from the front", {0, 15, 0}, front, 0, 1},
      {"+x from behind", {15, 0, 0}, back, -1, 0},
  };
  auto expectOnly = [](int side, int negative, int positive) {
    if (side != 0) {
      EXPECT_GT(side > 0 ? positive : negative, 0);
      EXPECT_EQ(side > 0 ? negative : positive, 0);
    }
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Spread s = spread(exported(c.centre, c.camera));
    expectOnly(c.horizontal, s.left, s.right);
    expectOnly(c.vertical, s.lower, s.upper);
  }
}

} // namespace

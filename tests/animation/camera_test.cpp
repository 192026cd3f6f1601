// The camera export: which objects are cameras, and each camera block as the
// writer prints it (field of view in degrees, mirrored world placement,
// environment, animation nodes in place of the placement).
#include "c4dcamera.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

using namespace animtest;
using hostapi::kObjectCamera;

namespace {

// A camera block without animation, as the writer prints it.
std::string cameraBlock(const std::string &name, const std::string &fov,
                        const std::string &placement) {
  // Only the name, the angle and the placement vary; the rest is fixed text. The position,
  // direction and up lines stay the same even for a moved camera, whose place shows only in the
  // transform line.
  return "\ncamera \"" + name +
         "\" {\n"
         "projection \"perspective\"\n"
         "fov " +
         fov +
         "\n"
         "reflection map \"kel_envmap\" {\n"
         "\"texture\" \"startup.hdr\",\n"
         "\"format\" 3,\n"
         "\"radius\" 25,\n"
         "}\n"
         "position 0 0 0\n"
         "direction 0 0 1\n"
         "up 0 1 0\n"
         "transform " +
         placement +
         "\n"
         "}\n";
}

// The constructor opens the scene, so a test can export straight away. The framework builds a new
// fixture for each test, so output and report counts start afresh.
struct Cameras : ::testing::Test {
  Scene scene;
  Cameras() { scene.open(); }

  // The angle of pi/2 is why blocks of cameras made here print "fov 90". The object comes back by
  // reference, so a test can chain its placement or add tracks.
  memhost::MemObject &camera(const std::string &name, memhost::MemObject *parent = nullptr) {
    return scene.doc.addObject(kObjectCamera, name, parent)
        .setFloat(hostapi::kCameraFov, std::numbers::pi / 2);
  }
  // Only the top-level objects are stepped through here; collectCameras goes down into the
  // children itself, so a recursion added here would list nested cameras twice.
  CameraList collect() {
    CameraList cameras;
    for (hostapi::Object *o = scene.doc.firstObject(); o; o = o->next())
      collectCameras(scene.exporter, o, cameras);
    return cameras;
  }
  // The blocks follow one another in the scene's single output, in the order of the collected
  // list.
  void exportAll() {
    for (hostapi::Object *c : collect())
      exportCamera(scene.exporter, c);
  }
};

// The sixteen numbers are v1, v2, v3 and the offset, the first three closed by 0 and the last by
// 1. Without rotation, v3 (0, 0, 1) prints as 0 0 -1 and the offset (1, 2, 3) as 1 2 -3.
TEST_F(Cameras, CameraAtOneTwoThreeHasItsZMirroredPlacement) {
  camera("cam").setPosition({1, 2, 3});
  exportAll();
  EXPECT_EQ(scene.output(), cameraBlock("cam", "90", "1 0 0 0 0 1 0 0 0 0 -1 0 1 2 -3 1"));
  EXPECT_EQ(scene.exporter.report.cameras, 1);
  EXPECT_EQ(scene.exporter.report.animationNodes, 0);
}

// v1 (0, 0, -1) becomes 0 0 1, while v2 and v3 have z = 0 and must print a plain 0: a bare
// negation would give -0 and break the text comparison.
TEST_F(Cameras, EveryZComponentOfTheGlobalMatrixIsNegated) {
  hostapi::Matrix m;
  m.off = {1, 2, 3};
  m.v1 = {0, 0, -1};
  m.v2 = {0, 1, 0};
  m.v3 = {1, 0, 0};
  camera("turned").setMatrix(m);
  exportAll();
  EXPECT_EQ(scene.output(), cameraBlock("turned", "90", "0 0 1 0 0 1 0 0 1 0 0 0 1 2 -3 1"));
}

// 1 rad is 180/pi = 57.2958 degrees and 0.25 rad is 14.3239, both printed with six significant
// digits.
TEST_F(Cameras, FieldOfViewIsSentInDegrees) {
  const std::pair<double, std::string> cases[] = {
      {std::numbers::pi / 2, "90"}, {1.0, "57.2958"}, {0.25, "14.3239"}};
  for (const auto &[radians, degrees] : cases) {
    SCOPED_TRACE(degrees);
    // A scene per case, because the comparison takes the whole output and an earlier block would
    // still be in it.
    Scene s;
    s.open();
    memhost::MemObject &c = s.doc.addObject(kObjectCamera, "c").setFloat(1008, radians);
    exportCamera(s.exporter, &c);
    EXPECT_EQ(s.output(), cameraBlock("c", degrees, "1 0 0 0 0 1 0 0 0 0 -1 0 0 0 0 1"));
  }
}

// The camera is added directly, since the fixture's helper would set an angle. An empty name falls
// back to "Camera" and a missing angle to 0.
TEST_F(Cameras, UnnamedCameraWithoutFieldOfViewIsCameraWithZeroDegrees) {
  memhost::MemObject &c = scene.doc.addObject(kObjectCamera, "");
  exportCamera(scene.exporter, &c);
  EXPECT_EQ(scene.output(), cameraBlock("Camera", "0", "1 0 0 0 0 1 0 0 0 0 -1 0 0 0 0 1"));
}

// The child's own position (0, 0, 1) adds to the parent's (1, 2, 3): world z is 4, printed as -4.
// The local position alone would print 0 0 -1.
TEST_F(Cameras, ChildCameraFollowsItsParentWithItsOwnWorldPlacement) {
  memhost::MemObject &parent = camera("parent").setPosition({1, 2, 3});
  camera("child", &parent).setPosition({0, 0, 1});
  exportAll();
  EXPECT_EQ(scene.output(), cameraBlock("parent", "90", "1 0 0 0 0 1 0 0 0 0 -1 0 1 2 -3 1") +
                                cameraBlock("child", "90", "1 0 0 0 0 1 0 0 0 0 -1 0 1 2 -4 1"));
  EXPECT_EQ(scene.exporter.report.cameras, 2);
}

// Camera b sits below camera a, so the search must go on beneath a camera it has found. The cached
// cameras lie at both depths: one is the cache object itself, the other a child of a cache.
TEST_F(Cameras, CamerasAreFoundInPreOrderButNotInCaches) {
  memhost::MemObject &group = scene.doc.addObject(hostapi::kObjectNull, "group");
  memhost::MemObject &a = camera("a", &group);
  memhost::MemObject &b = camera("b", &a);
  group.makeCache(kObjectCamera, "generated");
  memhost::MemObject &mesh = scene.doc.addObject(hostapi::kObjectPolygon, "mesh");
  mesh.makeCache(hostapi::kObjectNull, "cache").addChild(kObjectCamera, "cached child");
  // An ordinary child of an object that also has a cache must still be found.
  memhost::MemObject &c = camera("c", &mesh);
  memhost::MemObject &d = camera("d");
  EXPECT_EQ(collect(), (CameraList{&a, &b, &c, &d}));
}

TEST_F(Cameras, AnimatedCameraWritesItsNodesInPlaceOfThePlacement) {
  memhost::MemObject &cam = camera("cam").setPosition({1, 2, 3});
  addTrack(cam, hostapi::kDescPosition, hostapi::kDescZ, "Position . Z", {{0, 0}, {0.05, 2}});
  // A track with a single key has no movement and gets no node, hence one animation node in the
  // report although there are two tracks.
  addTrack(cam, hostapi::kDescPosition, hostapi::kDescY, "Position . Y", {{0, 0}});
  exportAll();

  // The length is passed explicitly because the bytes contain zeros, at the first of which a plain
  // string literal would end.
  std::string stamps("\x01\x02\x03i\x02\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00", 16);
  // The second matrix is the sample at 33 ms: 2 * 0.033 / 0.05 = 1.32, mirrored to -1.32. The
  // camera's resting position (1, 2, 3) appears nowhere, and unlike in a placement the z axis
  // stays 1.
  const std::string expected = "\ncamera \"cam\" {\n"
                               "projection \"perspective\"\n"
                               "fov 90\n"
                               "reflection map \"kel_envmap\" {\n"
                               "\"texture\" \"startup.hdr\",\n"
                               "\"format\" 3,\n"
                               "\"radius\" 25,\n"
                               "}\n"
                               "position 0 0 0\n"
                               "direction 0 0 1\n"
                               "up 0 1 0\n"
                               "animation \"fbx_animation\" \"Position . Z\" {\n"
                               "\"start_time\" 0,\n"
                               "\"duration\" 0.05,\n"
                               "\"timestamps\" [ " +
                               stamps +
                               "] ,\n"
                               "\"matrices\" [ 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ,\n"
                               "1 0 0 0 0 1 0 0 0 0 1 0 0 0 -1.32 1 \n"
                               "] ,\n"
                               "\"interpolate\" off,\n"
                               "\"folder\" \"cam/Camera Position\",\n"
                               "}\n"
                               "}\n";
  EXPECT_EQ(scene.output(), expected);
  EXPECT_EQ(scene.exporter.report.cameras, 1);
  EXPECT_EQ(scene.exporter.report.animationNodes, 1);
}

// The tracks are added in the opposite order, position first, so the expected order cannot come
// from the order of the tracks.
TEST_F(Cameras, CameraChannelsComeScaleRotationPosition) {
  memhost::MemObject &cam = camera("");
  addTrack(cam, hostapi::kDescPosition, hostapi::kDescX, "p", {{0, 0}, {0.05, 1}});
  addTrack(cam, hostapi::kDescRotation, hostapi::kDescX, "r", {{0, 0}, {0.05, 1}});
  addTrack(cam, hostapi::kDescScale, hostapi::kDescX, "s", {{0, 1}, {0.05, 2}});
  exportAll();
  const std::string out = scene.output();
  const auto s = out.find("\"folder\" \"Camera/Camera Scale\"");
  const auto r = out.find("\"folder\" \"Camera/Camera Rotation\"");
  const auto p = out.find("\"folder\" \"Camera/Camera Position\"");
  // Checking p alone is enough: a missing text gives npos, the largest value, so a missing s fails
  // s < r and a missing r fails r < p.
  ASSERT_NE(p, std::string::npos);
  EXPECT_LT(s, r);
  EXPECT_LT(r, p);
  EXPECT_EQ(scene.exporter.report.animationNodes, 3);
}

} // namespace

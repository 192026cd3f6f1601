// The example document with an animated object and an animated camera,
// exported through the host program and read back with the scene reader.
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using kel::vdx::Kind;
using kel::vdx::Node;

struct HostRun {
  int status = -1;
  std::string output;
};

HostRun runHost(const std::string &document, const std::string &target) {
  const std::string command = std::string("'") + C4DHOST_RUN + "' --no-progress --command Export" +
                              " --output '" + target + "' '" + document + "' 2>&1";
  HostRun run;
  std::FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return run;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    run.output.append(chunk.data(), n);
  run.status = pclose(pipe);
  return run;
}

// An animation block reads animation "fbx_animation" "name": the node's name
// is the second.
std::string nodeName(const Node &anim) {
  return anim.names.size() > 1 ? anim.names[1] : "";
}

// The names of the animation blocks directly inside a block, with their
// folders, as "name @ folder".
std::vector<std::string> animations(const Node &block) {
  std::vector<std::string> out;
  for (const Node *a : block.childrenOf(Kind::Animation)) {
    const kel::vdx::Attribute *folder = a->attribute("folder");
    out.push_back(nodeName(*a) + " @ " + (folder ? folder->value.text : "?"));
  }
  return out;
}

const Node &animation(const Node &block, const std::string &name) {
  for (const Node *a : block.childrenOf(Kind::Animation))
    if (nodeName(*a) == name)
      return *a;
  throw std::runtime_error("no animation " + name);
}

void expectKey(const Node &anim, std::size_t index, const std::array<double, 16> &expected) {
  const auto matrices = anim.doubles("matrices");
  ASSERT_TRUE(matrices.has_value());
  ASSERT_GE(matrices->size(), 16 * (index + 1));
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_NEAR((*matrices)[16 * index + i], expected[i], 1e-4)
        << nodeName(anim) << " key " << index << " element " << i;
}

TEST(ExampleDocument, AnimatedObjectAndCameraExportThroughTheHostProgram) {
  char dir[] = "/tmp/animated-example-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string target = std::string(dir) + "/animated.vdx";
  const HostRun run = runHost(EXAMPLES_DIR "/animated.json", target);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("cameras 1, animation nodes 7"), std::string::npos) << run.output;

  const kel::vdx::ParseResult parsed = kel::vdx::parseFile(target);
  std::remove(target.c_str());
  rmdir(dir);
  ASSERT_TRUE(parsed.ok()) << parsed.error.offset << ": " << parsed.error.message;
  const Node &doc = *parsed.document;

  // The camera stands before the root group, outside it, animated instead
  // of placed.
  const auto cameras = doc.childrenOf(Kind::Camera);
  ASSERT_EQ(cameras.size(), 1u);
  const Node &camera = *cameras[0];
  EXPECT_EQ(camera.name(), "Dolly camera");
  const Node *root = doc.child(Kind::Group, "animated");
  ASSERT_NE(root, nullptr);
  EXPECT_LT(camera.offset, root->offset);
  EXPECT_EQ(camera.doubles("fov"), std::vector<double>{50});
  EXPECT_EQ(camera.child(Kind::Transform), nullptr);
  // Rotation order 6 handles z, y, x: the heading (x) track comes first.
  EXPECT_EQ(animations(camera),
            (std::vector<std::string>{"Rotation . H @ Dolly camera/Camera Rotation",
                                      "Position . Z @ Dolly camera/Camera Position"}));
  // -600 to -300 over 2 s; at 33 ms the camera has moved 4.95 along host z,
  // which the camera's mirror turns into -4.95.
  const Node &dolly = animation(camera, "Position . Z");
  EXPECT_EQ(dolly.ints("timestamps")->size(), 61u);
  EXPECT_EQ(dolly.ints("timestamps")->back(), 1999);
  expectKey(dolly, 0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  expectKey(dolly, 1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -4.95, 1});

  // The camera is walked as an object too, with the object labels.
  const Node *cameraGroup = root->child(Kind::Group, "Dolly camera");
  ASSERT_NE(cameraGroup, nullptr);
  EXPECT_EQ(animations(*cameraGroup),
            (std::vector<std::string>{"Rotation . H @ Dolly camera/Rotation",
                                      "Position . Z @ Dolly camera/Position"}));

  // The cube: channels scale, rotation, position, after its mesh.
  const Node *cube = root->child(Kind::Group, "Cube");
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(animations(*cube),
            (std::vector<std::string>{"Scale . Y @ Cube/Scale", "Rotation . B @ Cube/Rotation",
                                      "Position . X @ Cube/Position"}));
  const Node *mesh = cube->child(Kind::Object, "Cube");
  ASSERT_NE(mesh, nullptr);
  EXPECT_LT(mesh->offset, cube->child(Kind::Animation)->offset);
  const Node &slide = animation(*cube, "Position . X");
  EXPECT_EQ(slide.ints("timestamps")->size(), 61u);
  EXPECT_EQ(slide.doubles("duration"), std::vector<double>{2});
  expectKey(slide, 1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 6.6, 0, 0, 1});
  const Node &stretch = animation(*cube, "Scale . Y");
  EXPECT_EQ(stretch.ints("timestamps")->size(), 30u);
  expectKey(stretch, 1, {1, 0, 0, 0, 0, 1.033, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  for (const Node *a : doc.findAll(Kind::Animation)) {
    EXPECT_EQ(a->name(), "fbx_animation");
    EXPECT_EQ(a->ints("timestamps")->size() * 16, a->doubles("matrices")->size());
    EXPECT_EQ(a->ints("timestamps")->front(), 0);
  }
}

} // namespace

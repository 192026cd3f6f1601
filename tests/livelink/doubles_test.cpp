// The live factory against the live library double and the renderer double,
// on an installation tree of their own: launch, polls, choice, connection and
// the scene stream. These tests use the machine's live-link ports and run one
// at a time.
#include "RepeatLinkFactory.h"
#include "double_tree.h"
#include "kelScene_api.h"
#include "kelScene_api_file.h"

#include <gtest/gtest.h>

using testtree::DoubleTree;

namespace {

// A small scene through any scene API.
void describe(kelScene_api &api, const char *rootName) {
  api.print("double test");
  api.version(9);
  api.beginGroup(rootName, 1);
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  api.transform(identity);
  api.beginObject("cube", 1);
  const float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const ArrayRef array{points, 3};
  api.setAttribute("P", arrayOf(ValueKind::Float3), &array);
  api.endObject();
  api.endGroup();
}

// What the text writer makes of the same scene, with binary arrays as in a file.
std::string expectedText(const char *rootName) {
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *memory = ::open_memstream(&buffer, &size);
  {
    kelScene_api_file writer(memory, true);
    describe(writer, rootName);
  }
  std::fclose(memory);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

struct Flow {
  std::string sceneName;
  bool acceptAny;
};
const Flow kRender{"", false};

// Runs one flow: factory, scene, release. Returns the factory's findings.
struct Outcome {
  bool connected = false;
  bool matched = false;
  std::string error;
};
Outcome run(const Flow &flow, const char *rootName) {
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setSceneName(flow.sceneName);
  factory.setAcceptAnyInstance(flow.acceptAny);
  factory.setRetryWait(250);
  Outcome outcome;
  kelScene_api *api = factory.createApi();
  outcome.connected = api != nullptr;
  outcome.matched = factory.matchedScene();
  outcome.error = factory.errorText();
  if (api != nullptr)
    describe(*api, rootName);
  return outcome;
}

TEST(Doubles, RenderLaunchesUpdateFindsAndTheNextRenderLaunchesAgain) {
  DoubleTree tree;
  tree.install(9);
  tree.install(8);

  const Outcome first = run(kRender, "doc");
  EXPECT_TRUE(first.connected) << first.error;
  EXPECT_FALSE(first.matched);
  ASSERT_EQ(tree.renderers().size(), 1u);
  EXPECT_EQ(tree.renderers()[0].version, 9);
  ASSERT_TRUE(tree.waitForReceived(1));
  const auto files = tree.receivedFiles();
  EXPECT_EQ(files[0], std::to_string(tree.renderers()[0].processId) + "-1.vdx");
  EXPECT_EQ(tree.received(files[0]), expectedText("doc"));

  const Outcome update = run(Flow{"doc", true}, "doc");
  EXPECT_TRUE(update.connected) << update.error;
  EXPECT_TRUE(update.matched);
  EXPECT_EQ(tree.renderers().size(), 1u) << "an update finds the running renderer";
  ASSERT_TRUE(tree.waitForReceived(2));

  const Outcome other = run(Flow{"other", true}, "other");
  EXPECT_TRUE(other.connected) << other.error;
  EXPECT_FALSE(other.matched) << "any renderer will do for an update without its scene";
  EXPECT_EQ(tree.renderers().size(), 1u);
  ASSERT_TRUE(tree.waitForReceived(3));

  const Outcome second = run(kRender, "doc");
  EXPECT_TRUE(second.connected) << second.error;
  ASSERT_EQ(tree.renderers().size(), 2u) << "the first renderer's scene is not empty";
  ASSERT_TRUE(tree.waitForReceived(4));
  const std::string secondPid = std::to_string(tree.renderers()[1].processId);
  EXPECT_EQ(tree.received(secondPid + "-1.vdx"), expectedText("doc"));
}

TEST(Doubles, RendererEndsOnSignalAndRemovesItsRegistration) {
  DoubleTree tree;
  tree.install(9);
  ASSERT_TRUE(run(kRender, "doc").connected);
  const auto renderers = tree.renderers();
  ASSERT_EQ(renderers.size(), 1u);
  const std::string registration =
      trevaskdouble::registrationPath(tree.root(), renderers[0].processId);
  EXPECT_TRUE(testtree::fs::exists(registration));
  ::kill(static_cast<pid_t>(renderers[0].processId), SIGTERM);
  for (int i = 0; i < 250 && trevaskdouble::processAlive(renderers[0].processId); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(trevaskdouble::processAlive(renderers[0].processId));
  EXPECT_FALSE(testtree::fs::exists(registration));
}

TEST(Doubles, NoInstallationGivesTheSceneApiTextAndLaunchesNothing) {
  DoubleTree tree;
  const Outcome outcome = run(kRender, "doc");
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.error, "Failed to connect. Could not get a scene api. Please check your "
                           "Trevask installation.\n");
  EXPECT_TRUE(tree.renderers().empty());
}

} // namespace

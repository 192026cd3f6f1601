// Render and Update end to end: the host program runs the plugin's commands
// on a document, against the renderer doubles in an installation tree of
// their own. These tests use the machine's live-link ports and run one at a
// time.
#include "double_tree.h"
#include "vdx_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using testtree::DoubleTree;

namespace {

// LIVELINK_DATA is joined to the file name as adjacent string literals, so the build has to define
// it as a quoted path.
const std::string kDocument = LIVELINK_DATA "/stage.json";
const std::string kSceneName = "stage";
// withoutFraming compares these bytes exactly and then cuts off just as many, so a change to the
// header that Export writes has to be repeated here, down to the blank line at the end.
const std::string kFraming = "//---zentho:dal:7---\n//---import:dal:1---\n//---id:1---\n"
                             "// This is a Trevask scene file\n\n";

struct HostRun {
  // Stays -1 when the host could not be started or was ended by a signal, a value that no normal
  // exit gives.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the host program with the arguments; ended after 120 seconds.
HostRun runHost(DoubleTree &tree, std::vector<std::string> args) {
  // Output goes to files and not to pipes, so a talkative host cannot block on a full pipe while
  // the loop below only polls for its end.
  const std::string outPath = tree.root() + "/host.out";
  const std::string errPath = tree.root() + "/host.err";
  // The program has to come first, and the root option keeps the host's search for installations
  // inside the test's own tree.
  args.insert(args.begin(), {HOST_PROGRAM, "--no-progress", "--install-root", tree.root()});
  const pid_t pid = testtree::startWithOutputs(args, outPath, errPath);
  HostRun run;
  if (pid < 0)
    return run;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // With WNOHANG, waitpid gives 0 while the host still runs, which leaves room for the deadline
  // check between the polls.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A host killed at the deadline counts as signalled, not exited, so it reads as -1 and fails a
  // comparison with 0 as well as one with 1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = testtree::readFile(outPath);
  run.err = testtree::readFile(errPath);
  return run;
}

// Gives the reference for what the live link should send: the same document written by the Export
// command. A failed export is recorded but does not stop the calling test.
std::string exportScene(DoubleTree &tree) {
  const std::string path = tree.root() + "/export.vdx";
  const HostRun run = runHost(tree, {"--command", "Export", "--output", path, kDocument});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  return testtree::readFile(path);
}

// The scene without the file's framing lines, as the live link sends it.
std::string withoutFraming(const std::string &file) {
  EXPECT_EQ(file.substr(0, kFraming.size()), kFraming);
  // substr throws when the start lies beyond the end, so the length is clamped: a file shorter
  // than the framing gives an empty scene after the failed expectation above.
  return file.substr(std::min(file.size(), kFraming.size()));
}

// Edits the scene in place and returns nothing because ASSERT_NE can only be used in a void
// function. Only the first match changes, for example "import_adjust_camera" on, becomes
// "import_adjust_camera" off, with the rest of the text untouched.
void switchOff(std::string &scene, const std::string &option) {
  const std::string on = "\"" + option + "\" on,\n";
  const auto at = scene.find(on);
  ASSERT_NE(at, std::string::npos) << option;
  scene.replace(at, on.size(), "\"" + option + "\" off,\n");
}

// The names of the host objects whose group in the scene holds a mesh.
std::vector<std::string> meshedObjects(const std::string &scene) {
  const kel::vdx::ParseResult parsed = kel::vdx::parse(scene);
  EXPECT_TRUE(parsed.ok()) << parsed.error.message << " at " << parsed.error.offset;
  std::vector<std::string> names;
  if (!parsed.ok())
    return names;
  // A group is named once for each of its direct objects whose geometry has triangles. The callers
  // compare the order too, so the names stay in the order in which findAll gives the groups.
  for (const kel::vdx::Node *group : parsed.document->findAll(kel::vdx::Kind::Group))
    for (const kel::vdx::Node *object : group->childrenOf(kel::vdx::Kind::Object))
      if (const kel::vdx::Node *geometry = object->child(kel::vdx::Kind::Geometry))
        if (geometry->attribute("triangles") != nullptr)
          names.emplace_back(group->name());
  return names;
}

// GoogleTest builds a new fixture for each test, so no test sees the installations or received
// scenes of another.
class Host : public ::testing::Test {
protected:
  DoubleTree tree;
};

TEST_F(Host, RenderLaunchesUpdateFindsAndRenderAgainLaunchesASecondRenderer) {
  tree.install(9);
  tree.install(8);
  const std::string rendered = withoutFraming(exportScene(tree));
  EXPECT_EQ(meshedObjects(rendered), (std::vector<std::string>{"Stage", "Box", "Tri", "Side"}));

  // Render: nothing runs, so the version 9 renderer is launched and polled for.
  HostRun run = runHost(tree, {"--command", "Render", kDocument});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(tree.renderers().size(), 1u) << run.out << run.err;
  const auto first = tree.renderers()[0];
  EXPECT_EQ(first.version, 9);
  const std::string firstPid = std::to_string(first.processId);
  ASSERT_TRUE(tree.waitForReceived(1));
  EXPECT_EQ(tree.received(firstPid + "-1.vdx"), rendered);

  // Update finds that renderer by its scene and leaves camera and environment.
  std::string updated = rendered;
  switchOff(updated, "import_adjust_camera");
  switchOff(updated, "import_adjust_environment");
  run = runHost(tree, {"--command", "Update", kDocument});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(tree.waitForReceived(2));
  EXPECT_EQ(tree.received(firstPid + "-2.vdx"), updated);

  // Update with a selection meshes the selected object and what lies below it.
  run = runHost(tree, {"--command", "Update", "--select", "Group", kDocument});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(tree.waitForReceived(3));
  EXPECT_EQ(meshedObjects(tree.received(firstPid + "-3.vdx")),
            (std::vector<std::string>{"Box", "Tri"}));
  run = runHost(tree, {"--command", "Update", "--select", "Group/Box/Tri", kDocument});
  ASSERT_TRUE(tree.waitForReceived(4));
  EXPECT_EQ(meshedObjects(tree.received(firstPid + "-4.vdx")), std::vector<std::string>{"Tri"});
  EXPECT_EQ(tree.renderers().size(), 1u);

  // The first renderer now shows a scene: Render launches a second one.
  run = runHost(tree, {"--command", "Render", kDocument});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto renderers = tree.renderers();
  ASSERT_EQ(renderers.size(), 2u);
  // The listing comes in no particular order.
  const std::string secondPid = std::to_string(
      renderers[0].processId == first.processId ? renderers[1].processId : renderers[0].processId);
  ASSERT_TRUE(tree.waitForReceived(5));
  EXPECT_EQ(tree.received(secondPid + "-1.vdx"), rendered);
}

TEST_F(Host, NoInstallationShowsTheSceneApiTextAndLogsNothing) {
  const HostRun run = runHost(tree, {"--command", "Render", kDocument});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Failed to connect. Could not get a scene api. Please check your Trevask "
                         "installation."),
            std::string::npos)
      << run.out << run.err;
  // Without an installation the run must not create a support folder just to have a place for its
  // log.
  EXPECT_FALSE(testtree::fs::exists(tree.root() + "/Library"));
  EXPECT_TRUE(tree.renderers().empty());
}

TEST_F(Host, AnInstallationWithoutItsLiveLibraryLoadsNoneFromThePluginFolder) {
  const std::string folder = tree.install(9);
  testtree::fs::remove(folder + "keltrevasklive6.so");
  const HostRun run = runHost(tree, {"--command", "Render", kDocument});
  EXPECT_NE(run.out.find("Failed to connect. Could not get a scene api. Please check your Trevask "
                         "installation."),
            std::string::npos)
      << run.out << run.err;
  // The executable was not removed, so an empty list shows that the host gives up before launching
  // when it has no scene interface.
  EXPECT_TRUE(tree.renderers().empty());
}

TEST_F(Host, NoExecutableShowsTheLaunchTextAtOnce) {
  // A port other than 0 skips the test, since a foreign program listening there could change what
  // Update meets before it tries to launch.
  if (const int port = testtree::busyLivePort())
    GTEST_SKIP() << "port " << port << " of the live-link range is in use by another program";
  const std::string folder = tree.install(9);
  testtree::fs::remove(folder + "trevask");
  const auto start = std::chrono::steady_clock::now();
  const HostRun run = runHost(tree, {"--command", "Update", kDocument});
  // The bound shows that a failed launch is reported directly, without a long wait for a renderer
  // that never started.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Failed to connect. Unabled to launch Trevask. Please check your Trevask "
                         "installation."),
            std::string::npos)
      << run.out << run.err;
  EXPECT_TRUE(tree.renderers().empty());
}

} // namespace

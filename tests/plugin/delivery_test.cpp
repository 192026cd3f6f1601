// Render and Update through the host program against renderers that take
// the scene, die half-way or never show it: the report names the renderer
// reached and says whether the scene arrived, and the exit status follows.
// These tests use the machine's live-link ports and run one at a time.
#include "double_tree.h"
#include "support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

using testtree::DoubleTree;

namespace {

// One square of side 1 in the plane z = 0. The expected report follows from it: 1 mesh, 2
// triangles for the one quadrangle, and an extent of 1 x 1 x 0.
const std::string kTree = R"({ "version": 1, "objects": [
  { "type": "polygon", "name": "Trunk", "points": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]],
    "polygons": [[0,1,2,3]] } ] })";

plugintest::HostRun runLive(DoubleTree &tree, const std::string &command,
                            const std::vector<std::string> &more = {}) {
  std::vector<std::string> args = {"--install-root", tree.root(), "--command", command,
                                   tree.root() + "/tree.json"};
  args.insert(args.end(), more.begin(), more.end());
  return plugintest::runHost(args);
}

// A flat grid of n x n quadrangles: a scene of several MB, more than the
// loopback buffers hold.
std::string gridDocument(int n) {
  std::string points, polygons;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x)
      points += (points.empty() ? "[" : ",[") + std::to_string(x) + "," + std::to_string(y) + ",0]";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x;
      polygons += (polygons.empty() ? "[" : ",[") + std::to_string(a) + "," +
                  std::to_string(a + 1) + "," + std::to_string(a + n + 2) + "," +
                  std::to_string(a + n + 1) + "]";
    }
  return R"({ "version": 1, "objects": [ { "type": "polygon", "name": "Grid", "points": [)" +
         points + "], \"polygons\": [" + polygons + "] } ] }";
}

// A renderer of our own making, registered in the tree with its own
// process and port: it answers a scene request with "OK trevask 9" and then
// either dies after the first bytes of the scene, takes the scene and drops
// it, or never reads from it; and goes on showing an empty scene.
class FakeRenderer {
public:
  enum class Behaviour { DiesMidTransfer, ShowsNothing, NeverReads };

  FakeRenderer(const std::string &root, Behaviour behaviour) {
    const int listener = trevaskdouble::listenOnLoopback(0);
    const int port = listener < 0 ? -1 : trevaskdouble::boundPort(listener);
    if (port < 0) {
      if (listener >= 0)
        ::close(listener);
      return;
    }
    port_ = port;
    pid_ = ::fork();
    if (pid_ == 0) {
      trevaskdouble::Registration registration;
      registration.processId = ::getpid();
      registration.version = 9;
      registration.port = port_;
      trevaskdouble::writeRegistration(root, registration);
      ::alarm(60);
      serve(listener, behaviour);
      ::_exit(0);
    }
    ::close(listener);
    // The command must find this renderer listed, not launch one of its own
    // before the child got to register.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !registered(root) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid_ > 0 && !registered(root)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~FakeRenderer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeRenderer(const FakeRenderer &) = delete;
  FakeRenderer &operator=(const FakeRenderer &) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

private:
  bool registered(const std::string &root) const {
    for (const trevaskdouble::Registration &r : trevaskdouble::readRegistrations(root))
      if (r.processId == pid_)
        return true;
    return false;
  }

  static void serve(int listener, Behaviour behaviour) {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0)
        continue;
      std::string request;
      trevaskdouble::readLine(fd, request, 200, 5000);
      if (request.rfind("SCENE ", 0) == 0) {
        const std::string ok = "OK trevask 9\n";
        trevaskdouble::sendAll(fd, ok.data(), ok.size(), 5000);
        if (behaviour == Behaviour::DiesMidTransfer) {
          char some[64];
          [[maybe_unused]] const ssize_t n = ::read(fd, some, sizeof some);
          ::_exit(0);
        }
        if (behaviour == Behaviour::NeverReads)
          continue; // the connection stays open and unread
        // Shows nothing: takes the whole scene in, then drops it.
        std::string scene;
        trevaskdouble::readStream(fd, scene, 64u << 20, 5000);

      } else if (request == "SCENEINFO") {
        const std::string empty =
            "<trevask_scene><scene><set name=\"scene\" modelset=\"active\"/></scene>"
            "</trevask_scene>";
        trevaskdouble::sendAll(fd, empty.data(), empty.size(), 5000);
      }
      ::close(fd);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace

TEST(Delivery, RenderAndUpdateConfirmTheSceneAndNameTheRenderer) {
  DoubleTree tree;
  tree.install(9);
  testtree::writeFile(tree.root() + "/tree.json", kTree);
  const plugintest::HostRun render = runLive(tree, "Render");
  ASSERT_EQ(render.exit, 0) << render.out << render.err;
  const auto renderers = tree.renderers();
  ASSERT_EQ(renderers.size(), 1u);
  const std::string renderer = "  renderer: Trevask 9, process " +
                               std::to_string(renderers[0].processId) + ", port " +
                               std::to_string(renderers[0].port);
  const std::string counts = "  objects 1, meshes 1 (2 triangles), materials 1, textures 0, "
                             "lights 0, hair objects 0, cameras 0, animation nodes 0, names "
                             "shortened 0.\n"
                             "  extent 1 x 1 x 0 scene units, from (0, 0, 0) to (1, 1, 0).\n";
  EXPECT_EQ(render.out, "Trevask Render: scene sent to a running Trevask over the live link; "
                        "confirmed: the renderer shows scene \"tree\".\n" +
                            counts + renderer + ", launched by this command.\n");
  EXPECT_EQ(render.err, "");

  const std::string report = tree.root() + "/update.report.json";
  const plugintest::HostRun update = runLive(tree, "Update", {"--report", report});
  ASSERT_EQ(update.exit, 0) << update.out << update.err;
  EXPECT_EQ(update.out, "Trevask Update: scene sent to the running Trevask that shows the scene "
                        "\"tree\" (camera and environment left as they are); confirmed: the "
                        "renderer shows scene \"tree\".\n" +
                            counts + renderer + ", found running.\n");
  // The same in the report for machines.
  const nlohmann::json r = nlohmann::json::parse(testtree::readFile(report));
  EXPECT_EQ(r["renderer"], nlohmann::json({{"version", "9"},
                                           {"process", renderers[0].processId},
                                           {"port", renderers[0].port},
                                           {"launched", false},
                                           {"found_by_port_scan", false}}));
  EXPECT_EQ(r["delivery"], "confirmed");
  EXPECT_EQ(r["scene_shown"], "tree");
  std::vector<std::string> steps;
  for (const nlohmann::json &step : r["phases"][1]["steps"])
    steps.push_back(step["name"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"connect", "translate", "confirm"}));
}

TEST(Delivery, ARendererThatDiesMidTransferIsNotDelivered) {
  DoubleTree tree;
  tree.install(9);
  testtree::writeFile(tree.root() + "/tree.json", kTree);
  // Declared after the tree and so destroyed before it: the child is gone by the time its tree is
  // cleaned up.
  FakeRenderer fake(tree.root(), FakeRenderer::Behaviour::DiesMidTransfer);
  ASSERT_GT(fake.pid(), 0);
  const plugintest::HostRun run = runLive(tree, "Update");
  EXPECT_EQ(run.exit, 1) << run.out << run.err;
  // Gone, or on its way out: no longer listed, or no longer answering.
  const std::string who = "not delivered: the renderer (process " + std::to_string(fake.pid()) +
                          ", port " + std::to_string(fake.port()) + ")";
  const std::string head = run.out.substr(0, run.out.find('\n'));
  // Cuts the command's prefix and the closing full stop from the first line. The prefix has 16
  // characters and the stop is one more, so a line of 60 characters leaves the 43 from index 16
  // on. The same words must come back on standard error without the stop.
  const std::string reason = head.substr(std::string("Trevask Update: ").size(),
                                         head.size() - std::string("Trevask Update: .").size());
  EXPECT_TRUE(reason == who + " is gone" || reason == who + " does not answer") << head;
  EXPECT_NE(run.out.find("  renderer: Trevask 9, process " + std::to_string(fake.pid()) +
                         ", port " + std::to_string(fake.port()) + ", found running.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "c4dhost_run: Update: " + reason + "\n");
}

TEST(Delivery, ASceneTheRendererNeverShowsIsAWarning) {
  DoubleTree tree;
  tree.install(9);
  testtree::writeFile(tree.root() + "/tree.json", kTree);
  FakeRenderer fake(tree.root(), FakeRenderer::Behaviour::ShowsNothing);
  ASSERT_GT(fake.pid(), 0);
  const plugintest::HostRun run = runLive(tree, "Render", {"--strict"});
  EXPECT_EQ(run.exit, 1) << run.out << run.err;
  const std::string head = "scene sent to a running Trevask over the live link; sent, but not "
                           "confirmed within 5 s";
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Trevask Render: " + head + ".");
  EXPECT_NE(run.out.find("  not confirmed: the renderer (process " + std::to_string(fake.pid()) +
                         ", port " + std::to_string(fake.port()) +
                         ") does not show the scene \"tree\".\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "c4dhost_run: Render: " + head +
                         "; --strict counts warnings as a failure (not allowed: "
                         "delivery-unconfirmed)\n");
}

// A peer that takes the connection and never reads: the send stalls, the
// live library gives the link up, and whatever the renderer says afterwards
// the scene was not delivered.
TEST(Delivery, APeerThatNeverReadsIsNotDelivered) {
  DoubleTree tree;
  tree.install(9);
  testtree::writeFile(tree.root() + "/tree.json", gridDocument(400));
  FakeRenderer fake(tree.root(), FakeRenderer::Behaviour::NeverReads);
  ASSERT_GT(fake.pid(), 0);
  const plugintest::HostRun run = plugintest::runHost(
      {"--install-root", tree.root(), "--command", "Update", tree.root() + "/tree.json"},
      {"TREVASK_DOUBLE_SEND_TIMEOUT_MS=1000"});
  EXPECT_EQ(run.exit, 1) << run.out << run.err;
  const std::string reason = "not delivered: the link to the renderer (process " +
                             std::to_string(fake.pid()) + ", port " + std::to_string(fake.port()) +
                             ") broke during the send; the scene did not all go out";
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Trevask Update: " + reason + ".") << run.out;
  EXPECT_EQ(run.err, "c4dhost_run: Update: " + reason + "\n");
}

TEST(Delivery, ACancelledRenderClosesTheLink) {
  DoubleTree tree;
  tree.install(9);
  testtree::writeFile(tree.root() + "/tree.json", kTree);
  const plugintest::HostRun run = plugintest::runHost(
      {"--install-root", tree.root(), "--command", "Render", tree.root() + "/tree.json"},
      {"C4DHOST_RUN_RAISE=TERM@1"});
  EXPECT_EQ(run.exit, 143) << run.out << run.err;
  EXPECT_EQ(run.out, "Trevask Render: cancelled, the link to the renderer was closed.\n");
  // The stream ends without its end marker: the renderer keeps it apart as
  // a cut scene, not as a finished one that does not read.
  for (int i = 0; i < 250 && tree.keptApart("cut").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tree.keptApart("cut").size(), 1u);
  EXPECT_TRUE(tree.keptApart("invalid").empty());
  EXPECT_TRUE(tree.receivedFiles().empty());
}

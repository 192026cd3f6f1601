// Live sync end to end: the host program renders a document, turns Live sync
// on and watches the document file; each edit of the file reaches the
// renderer double as an Update that holds only what changed. Uses the
// machine's live-link ports and runs one at a time.
#include "double_tree.h"
#include "stage_document.h"
#include "vdx_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using testtree::DoubleTree;

namespace {

using teststage::Stage;

// Writes the document whole under a new name, then moves it into place, as
// editors save.
void save(const std::string &path, const Stage &stage) {
  const std::string temporary = path + ".saving";
  testtree::writeFile(temporary, stage.json());
  std::rename(temporary.c_str(), path.c_str());
}

class Watcher {
public:
  Watcher(DoubleTree &tree, const std::string &document, int reloads)
      : out_(tree.root() + "/host.out"), err_(tree.root() + "/host.err") {
    std::vector<std::string> args = {HOST_PROGRAM, "--no-progress", "--install-root", tree.root(),
                                     "--command",  "Render",        "--watch"};
    if (reloads > 0)
      args.insert(args.end(), {"--watch-reloads", std::to_string(reloads)});
    args.push_back(document);
    pid_ = testtree::startWithOutputs(args, out_, err_);
  }
  ~Watcher() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ended by itself (-1 after 60 s).
  int wait() {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  // Waits (up to 20 s) until the command is done and the watch under way:
  // the Render has confirmed its delivery and the sync is on.
  bool waitUntilWatching() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (err().find("watching") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits (up to 20 s) until the watch has read the changed document `count`
  // times; the Update for the last one follows.
  bool waitUntilReloaded(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const std::string text = err();
      std::size_t seen = 0;
      for (std::size_t at = text.find("c4dhost_run: reloaded "); at != std::string::npos;
           at = text.find("c4dhost_run: reloaded ", at + 1))
        ++seen;
      if (seen >= count)
        return true;
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string out() const { return testtree::readFile(out_); }
  std::string err() const { return testtree::readFile(err_); }

private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool done_ = false;
};

// The names of the groups that hold a mesh, and of every group.
struct SceneGroups {
  std::vector<std::string> meshed, all;
};
SceneGroups groupsOf(const std::string &scene) {
  SceneGroups groups;
  const kel::vdx::ParseResult parsed = kel::vdx::parse(scene);
  EXPECT_TRUE(parsed.ok()) << parsed.error.message << " at " << parsed.error.offset;
  if (!parsed.ok())
    return groups;
  for (const kel::vdx::Node *group : parsed.document->findAll(kel::vdx::Kind::Group)) {
    groups.all.emplace_back(group->name());
    for (const kel::vdx::Node *object : group->childrenOf(kel::vdx::Kind::Object))
      if (const kel::vdx::Node *geometry = object->child(kel::vdx::Kind::Geometry))
        if (geometry->attribute("triangles") != nullptr)
          groups.meshed.emplace_back(group->name());
  }
  return groups;
}

using Names = std::vector<std::string>;

} // namespace

TEST(LiveSync, EveryKindOfEditReachesTheRendererAsAMinimalUpdate) {
  DoubleTree tree;
  tree.install(9);
  const std::string document = tree.root() + "/stage.json";
  Stage stage;
  save(document, stage);

  struct Step {
    const char *edit;
    void (*apply)(Stage &);
    Names meshed;
    const char *sync; // the report's sync line
    // The report's extent of what the sync sent ("": no extent line; null:
    // not checked).
    const char *extent = nullptr;
  };
  const Step steps[] = {
      {"points",
       [](Stage &s) { s.triX = "20"; },
       {"Tri"},
       "  sync: 1 mesh (Tri).",
       "  extent 20 x 10 x 0 scene units, from (0, 50, 0) to (20, 60, 0).\n"},
      {"matrix", [](Stage &s) { s.groupY = "60"; }, {}, "  sync: 1 transform.", ""},
      {"visibility", [](Stage &s) { s.sideVisibility = "1"; }, {}, "  sync: 1 visibility change."},
      {"material",
       [](Stage &s) { s.color = "[0, 1, 0]"; },
       {"Box", "Tri"},
       "  sync: 2 meshes (Box, Tri)."},
      {"new object", [](Stage &s) { s.extra = true; }, {"Extra"}, "  sync: 1 mesh (Extra)."},
      {"deleted object", [](Stage &s) { s.side = false; }, {}, "  sync: 1 object removed."},
  };
  const int count = static_cast<int>(sizeof steps / sizeof steps[0]);
  Watcher watcher(tree, document, count);
  ASSERT_TRUE(tree.waitForReceived(1)) << watcher.out() << watcher.err();
  ASSERT_EQ(tree.renderers().size(), 1u);
  const std::string pid = std::to_string(tree.renderers()[0].processId);
  EXPECT_EQ(groupsOf(tree.received(pid + "-1.vdx")).meshed, (Names{"Box", "Tri", "Side"}));

  for (int i = 0; i < count; ++i) {
    const Step &step = steps[i];
    SCOPED_TRACE(step.edit);
    step.apply(stage);
    save(document, stage);
    ASSERT_TRUE(tree.waitForReceived(static_cast<std::size_t>(i) + 2))
        << watcher.out() << watcher.err();
    const SceneGroups groups = groupsOf(tree.received(pid + "-" + std::to_string(i + 2) + ".vdx"));
    EXPECT_EQ(groups.meshed, step.meshed);
    const bool sideThere =
        std::find(groups.all.begin(), groups.all.end(), "Side") != groups.all.end();
    EXPECT_EQ(sideThere, stage.side);
  }
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  const std::string out = watcher.out();
  EXPECT_NE(out.find("Trevask Live sync: on;"), std::string::npos) << out;
  std::size_t at = 0;
  for (const Step &step : steps) {
    at = out.find(step.sync, at);
    ASSERT_NE(at, std::string::npos) << step.sync << "\n" << out;
    if (!step.extent)
      continue;
    const std::size_t head = out.rfind("Trevask Live sync", at);
    const std::string report = out.substr(head, at - head);
    if (*step.extent)
      EXPECT_NE(report.find(step.extent), std::string::npos) << report;
    else
      EXPECT_EQ(report.find("  extent"), std::string::npos) << report;
  }
  EXPECT_EQ(tree.receivedFiles().size(), static_cast<std::size_t>(count) + 1);
}

TEST(LiveSync, TheRendererGoingAwayStopsTheSync) {
  DoubleTree tree;
  tree.install(9);
  const std::string document = tree.root() + "/stage.json";
  Stage stage;
  save(document, stage);
  Watcher watcher(tree, document, 2);
  ASSERT_TRUE(tree.waitForReceived(1)) << watcher.out() << watcher.err();
  // Gone only once the Render has confirmed that it shows the scene.
  ASSERT_TRUE(watcher.waitUntilWatching()) << watcher.out() << watcher.err();
  tree.stopRenderers();
  stage.triX = "30";
  save(document, stage);
  // The second reload ends the watch; by then the sync has said it stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stage.triX = "40";
  save(document, stage);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  // It says when it stopped, and why.
  const std::string out = watcher.out();
  const std::size_t off = out.find("Trevask Live sync: off at ");
  ASSERT_NE(off, std::string::npos) << out;
  const std::string line = out.substr(off, out.find('\n', off) - off);
  const std::string clock = line.substr(std::string("Trevask Live sync: off at ").size(), 8);
  EXPECT_EQ(clock.find_first_not_of("0123456789:"), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.find(clock) + clock.size()),
            ": the renderer showing \"stage\" is gone.");
}

// A renderer frozen for a few seconds, less than the live link's stall
// limit, is waited for: the edit reaches it once it wakes, and the sync stays on.
TEST(LiveSync, ARendererFrozenForAFewSecondsIsWaitedFor) {
  DoubleTree tree;
  tree.install(9);
  const std::string document = tree.root() + "/stage.json";
  Stage stage;
  save(document, stage);
  Watcher watcher(tree, document, 2);
  ASSERT_TRUE(tree.waitForReceived(1)) << watcher.out() << watcher.err();
  ASSERT_TRUE(watcher.waitUntilWatching()) << watcher.out() << watcher.err();
  ASSERT_EQ(tree.renderers().size(), 1u);
  const auto pid = static_cast<pid_t>(tree.renderers()[0].processId);
  ::kill(pid, SIGSTOP);
  stage.triX = "30";
  save(document, stage);
  // The freeze is timed from the reload, when the Update starts to look for
  // the renderer: on a loaded machine the watch may take a while to notice.
  const bool reloading = watcher.waitUntilReloaded(1);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(reloading) << watcher.out() << watcher.err();
  ASSERT_TRUE(tree.waitForReceived(2)) << watcher.out() << watcher.err();
  stage.triX = "40";
  save(document, stage);
  ASSERT_TRUE(tree.waitForReceived(3)) << watcher.out() << watcher.err();
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  const std::string out = watcher.out();
  EXPECT_EQ(out.find("Trevask Live sync: off"), std::string::npos) << out;
  EXPECT_NE(out.find("s; the Update waited for it.\n"), std::string::npos) << out;
  EXPECT_EQ(tree.receivedFiles().size(), 3u);
}

TEST(LiveSync, CtrlCEndsTheWatch) {
  DoubleTree tree;
  tree.install(9);
  const std::string document = tree.root() + "/stage.json";
  save(document, Stage());
  Watcher watcher(tree, document, 0);
  ASSERT_TRUE(tree.waitForReceived(1)) << watcher.out() << watcher.err();
  ASSERT_TRUE(watcher.waitUntilWatching()) << watcher.out() << watcher.err();
  watcher.signal(SIGINT);
  EXPECT_EQ(watcher.wait(), 130);
  EXPECT_NE(watcher.err().find("c4dhost_run: watch ended"), std::string::npos) << watcher.err();
}

TEST(LiveSync, FollowsTheRendererItWasTurnedOnWithWhenAnotherShowsTheSameScene) {
  DoubleTree tree;
  tree.install(9);
  const std::string document = tree.root() + "/stage.json";
  Stage stage;
  save(document, stage);
  // A first renderer takes the scene and keeps showing it.
  {
    Watcher first(tree, document, 1);
    ASSERT_TRUE(tree.waitForReceived(1)) << first.out() << first.err();
    ASSERT_TRUE(first.waitUntilWatching()) << first.out() << first.err();
    first.signal(SIGINT);
    first.wait();
  }
  ASSERT_EQ(tree.renderers().size(), 1u);
  const std::string firstPid = std::to_string(tree.renderers()[0].processId);
  // The Render finds no empty renderer and launches a second; the sync's
  // Updates then go to that one.
  Watcher watcher(tree, document, 1);
  ASSERT_TRUE(tree.waitForReceived(2)) << watcher.out() << watcher.err();
  ASSERT_EQ(tree.renderers().size(), 2u);
  const auto &rs = tree.renderers();
  const std::string secondPid = std::to_string(
      std::to_string(rs[0].processId) == firstPid ? rs[1].processId : rs[0].processId);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (watcher.out().find("Trevask Live sync: on;") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stage.triX = "20";
  save(document, stage);
  EXPECT_EQ(watcher.wait(), 0) << watcher.err();
  Names expected = {firstPid + "-1.vdx", secondPid + "-1.vdx", secondPid + "-2.vdx"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree.receivedFiles(), expected) << watcher.out();
}

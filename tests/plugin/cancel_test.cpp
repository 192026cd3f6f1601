// Cancelling an Export through the host program: a break signal at every
// point of the walk keeps the earlier file and leaves no temporary file; a
// second signal ends the program at once; a real Ctrl-C at any time leaves
// either the earlier file or the complete new one.
#include "support.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using namespace plugintest;

namespace {

const std::string kRoom = R"({ "version": 1, "objects": [
  { "type": "null", "name": "Lamp", "children": [ { "type": "null", "name": "Shade" } ] },
  { "type": "polygon", "name": "Floor", "points": [[0,0,0],[1,0,0],[1,0,1],[0,0,1]],
    "polygons": [[0,1,2,3]] },
  { "type": "null", "name": "Chair" } ] })";

const std::string kEarlier = "the earlier scene\n";

} // namespace

TEST(Cancel, ABreakAtAnyPointOfTheWalkKeepsTheEarlierFile) {
  TempDir dir;
  writeFile(dir / "room.json", kRoom);
  const std::string target = (dir / "room.vdx").string();
  const std::vector<std::string> args = {(dir / "room.json").string(), "--command", "Export",
                                         "--output", target};
  // Break test number k raises SIGINT (odd k) or SIGTERM (even k), until k
  // lies past the last test and the export completes.
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE("break test " + std::to_string(k));
    writeFile(target, kEarlier);
    const bool interrupt = k % 2 == 1;
    const HostRun run =
        runHost(args, {"C4DHOST_RUN_RAISE=" + std::string(interrupt ? "INT@" : "TERM@") +
                       std::to_string(k)});
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"room.json", "room.vdx"}));
    if (run.exit == 0) {
      EXPECT_NE(readFile(target), kEarlier);
      EXPECT_EQ(run.out.rfind("Trevask Export: scene written to", 0), 0u) << run.out;
      break;
    }
    const std::string reason =
        "cancelled, nothing written; the earlier file \"" + target + "\" was kept";
    EXPECT_EQ(run.exit, interrupt ? 130 : 143) << run.err;
    EXPECT_EQ(readFile(target), kEarlier);
    EXPECT_EQ(run.out, "Trevask Export: " + reason + ".\n");
    EXPECT_EQ(run.err, "c4dhost_run: Export: " + reason + "\n");
    ASSERT_LT(k, 50) << "the export never completes";
  }
  // One test per object on its way in (and out, for those with children),
  // and the last before the file takes the target's place.
  EXPECT_GT(k, 5);

  // Without an earlier file, none is made.
  std::filesystem::remove(target);
  const HostRun fresh = runHost(args, {"C4DHOST_RUN_RAISE=INT@2"});
  EXPECT_EQ(fresh.exit, 130);
  EXPECT_EQ(fresh.out, "Trevask Export: cancelled, nothing written; no file was made.\n");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"room.json"});
}

TEST(Cancel, ASecondSignalEndsTheProgramAtOnceWithoutItsTemporaryFile) {
  TempDir dir;
  writeFile(dir / "room.json", kRoom);
  const std::string target = (dir / "room.vdx").string();
  writeFile(target, kEarlier);
  // Two signals at the same break test: the second arrives before the
  // command could wind down.
  const HostRun run =
      runHost({(dir / "room.json").string(), "--command", "Export", "--output", target},
              {"C4DHOST_RUN_RAISE=INT@2,INT@2"});
  EXPECT_EQ(run.exit, 130);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(target), kEarlier);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"room.json", "room.vdx"}));
}

TEST(Cancel, CtrlCAtAnyTimeLeavesTheEarlierOrTheCompleteFile) {
  TempDir dir;
  // Enough work for the signal to land in the load, in the walk or after.
  std::string doc = R"({ "version": 1, "objects": [)";
  for (int i = 0; i < 12000; ++i)
    doc += std::string(i ? "," : "") + R"({ "type": "polygon", "name": "P)" + std::to_string(i) +
           R"(", "points": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]], "polygons": [[0,1,2,3]] })";
  doc += "] }";
  writeFile(dir / "many.json", doc);
  const std::string target = (dir / "many.vdx").string();
  const HostRun reference =
      runHost({(dir / "many.json").string(), "--command", "Export", "--output", target});
  ASSERT_EQ(reference.exit, 0) << reference.err;
  const std::string complete = readFile(target);

  for (const int delayMs : {0, 30, 60, 75, 90, 105, 120, 200}) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delayMs) + " ms");
    writeFile(target, kEarlier);
    const HostRun run =
        runHost({(dir / "many.json").string(), "--command", "Export", "--output", target}, {}, {},
                [delayMs](pid_t pid) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                  ::kill(pid, SIGINT);
                });
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"many.json", "many.vdx"}));
    if (run.exit == 0)
      EXPECT_EQ(readFile(target), complete);
    else {
      EXPECT_EQ(run.exit, 130) << run.err;
      EXPECT_EQ(readFile(target), kEarlier);
    }
  }
}

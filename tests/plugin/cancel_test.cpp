// Cancelling an Export through the host program: a break signal at every
// point of the walk keeps the earlier file and leaves no temporary file; a
// second signal ends the program at once; a real Ctrl-C at any time leaves
// either the earlier file or the complete new one.
#include "support.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

TEST(Cancel, ABigMeshIsCancelledWithinItsPart) {
  // One object of 320 x 320 quadrangles: big enough for its part to report
  // its own progress, and so to be asked to stop half-way.
  constexpr int kSide = 321;
  std::string points, polygons;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      points += (points.empty() ? "[" : ",[") + std::to_string(x) + ",0," + std::to_string(y) + "]";
  for (int y = 0; y + 1 < kSide; ++y)
    for (int x = 0; x + 1 < kSide; ++x) {
      const int a = y * kSide + x;
      polygons += (polygons.empty() ? "[" : ",[") + std::to_string(a) + "," +
                  std::to_string(a + 1) + "," + std::to_string(a + kSide + 1) + "," +
                  std::to_string(a + kSide) + "]";
    }
  TempDir dir;
  writeFile(dir / "grid.json", R"({ "version": 1, "objects": [ { "type": "polygon", "name": "Grid",
    "points": [)" + points + R"(], "polygons": [)" +
                                   polygons + "] } ] }");
  const std::string target = (dir / "grid.vdx").string();
  writeFile(target, kEarlier);
  // The walk alone asks four times (the object on its way in and out, the
  // end of the walk, the commit); the tenth test lies inside the mesh part.
  const HostRun run =
      runHost({(dir / "grid.json").string(), "--command", "Export", "--output", target},
              {"C4DHOST_RUN_RAISE=INT@10"});
  EXPECT_EQ(run.exit, 130) << run.out << run.err;
  EXPECT_EQ(readFile(target), kEarlier);
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"grid.json", "grid.vdx"}));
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

namespace {

// Runs the host program with standard error on a pseudo-terminal (so that it
// draws its progress bar) and returns what the terminal received.
std::string runOnTerminal(const std::vector<std::string> &args, const std::string &env, int &exit) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    return {};
  const std::string slave = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int terminal = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(terminal, 2);
    ::putenv(const_cast<char *>(env.c_str()));
    execHost(args);
  }
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return received;
}

} // namespace

TEST(Cancel, TheProgressBarLineIsErased) {
  TempDir dir;
  writeFile(dir / "room.json", kRoom);
  const std::vector<std::string> args = {(dir / "room.json").string(), "--command", "Export",
                                         "--output", (dir / "room.vdx").string()};
  const std::string erase = "\r\x1b[K";
  struct Case {
    const char *what;
    const char *raise;
    std::string after; // what the terminal receives after the last erase
  };
  const Case cases[] = {
      {"one signal", "C4DHOST_RUN_RAISE=INT@3",
       "c4dhost_run: Export: cancelled, nothing written; no file was made\r\n"},
      {"two signals", "C4DHOST_RUN_RAISE=INT@3,INT@3", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int exit = -1;
    const std::string terminal = runOnTerminal(args, c.raise, exit);
    EXPECT_EQ(exit, 130);
    EXPECT_NE(terminal.find("] "), std::string::npos) << "no bar drawn: " << terminal;
    const std::size_t last = terminal.rfind(erase);
    ASSERT_NE(last, std::string::npos) << terminal;
    EXPECT_EQ(terminal.substr(last + erase.size()), c.after);
  }
}

// Exports killed with SIGKILL at spread-out moments through the host program:
// afterwards the folder holds only the earlier file, byte for byte, or the
// complete scene when the kill came after the rename.
#include "files.h"
#include "rng.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::listing;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Starts the program with its output streams on /dev/null.
pid_t start(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KilledExport, LeavesOnlyTheEarlierFile) {
  testsupport::TempDir dir("killed_export");
  const std::string ply = (dir / "grid.ply").string();
  ASSERT_EQ(waitFor(start({PLY_GENERATOR, "1000000", ply})), 0);
  fs::create_directory(dir / "out");
  const std::string target = (dir / "out" / "scene.vdx").string();
  const std::string earlier = "earlier scene\n";
  const std::vector<std::string> exportArgs = {HOST_PROGRAM, ply,    "--command",    "Export",
                                               "--output",   target, "--no-progress"};

  // One whole export over an earlier file gives the span to kill in.
  writeFile(target, earlier);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(waitFor(start(exportArgs)), 0);
  const auto span = std::chrono::steady_clock::now() - t0;
  const std::string complete = readFile(target);
  ASSERT_GT(complete.size(), 100'000'000u);

  testsupport::Rng rng(20261218);
  for (int run = 0; run < 8; ++run) {
    writeFile(target, earlier);
    // Spread over the whole run, the later half (the export step) more often.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    const auto at = std::chrono::microseconds(
        run % 2 == 0 ? rng.below(static_cast<std::size_t>(micros))
                     : static_cast<std::size_t>(micros) / 2 +
                           rng.below(static_cast<std::size_t>(micros) / 2));
    pid_t pid = start(exportArgs);
    std::this_thread::sleep_for(at);
    kill(pid, SIGKILL);
    const int code = waitFor(pid);
    SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us of " + std::to_string(micros) +
                 " (exit " + std::to_string(code) + ")");
    EXPECT_EQ(listing(dir / "out"), std::set<std::string>{"scene.vdx"});
    // The earlier file, or the complete scene when the export got as far
    // as the rename before the kill; nothing in between.
    const std::string now = readFile(target);
    if (code == 0)
      EXPECT_TRUE(now == complete) << now.size() << " bytes";
    else
      EXPECT_TRUE(now == earlier || now == complete) << now.size() << " bytes";
  }
}

} // namespace

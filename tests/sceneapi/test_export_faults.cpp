// Exports through the host program that must not lose the earlier file:
// killed with SIGKILL at spread-out moments (afterwards the folder holds only
// the earlier file, byte for byte, or the complete scene when the kill came
// after the rename), refused for a folder that takes no temporary file, and
// stopped by a full disk.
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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::listing;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Starts the program with its output streams in the file (or on /dev/null),
// as user 65534 when asked.
pid_t start(const std::vector<std::string> &args, const std::string &output = "/dev/null",
            bool unprivileged = false) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (unprivileged && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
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

TEST(ExportFault, FolderThatTakesNoTemporaryFileIsRefused) {
  // Only root can run the export as another, unprivileged user.
  if (geteuid() != 0)
    GTEST_SKIP() << "running the export as user 65534 needs root";
  testsupport::TempDir dir("export_fault");
  chmod(dir.path().c_str(), 0755); // open to the unprivileged user below
  const std::string earlier = "earlier scene\n";
  const std::string log = (dir / "output.txt").string();

  // A folder the user may not add to, with the earlier file writable by all:
  // refused, with the reason, before anything is written.
  fs::create_directory(dir / "shut");
  const std::string shut = (dir / "shut" / "scene.vdx").string();
  writeFile(shut, earlier);
  chmod(shut.c_str(), 0666);
  chmod((dir / "shut").c_str(), 0555);
  const int code = waitFor(start({HOST_PROGRAM, EXAMPLES_DIR "/tree.json", "--command", "Export",
                                  "--output", shut, "--no-progress"},
                                 log, true));
  EXPECT_NE(code, 126) << "could not become user 65534";
  const std::string said = readFile(log);
  EXPECT_NE(said.find("c4dhost_run: Export: nothing written: the scene file \"" + shut +
                      "\" could not be opened: Permission denied; its folder does not allow "
                      "the temporary file"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("opening file: Permission denied"), std::string::npos) << said;
  EXPECT_EQ(readFile(shut), earlier);
  EXPECT_EQ(listing(dir / "shut"), std::set<std::string>{"scene.vdx"});
}

TEST(ExportFault, FullDiskKeepsTheEarlierFile) {
  testsupport::TempDir dir("export_fault");
  const std::string earlier = "earlier scene\n";
  const std::string log = (dir / "output.txt").string();
  // A disk of 16 KiB: the scene does not fit; the earlier file stays whole.
  const std::string disk = (dir / "disk").string();
  fs::create_directory(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root (mount: " << std::strerror(errno) << ")";
  const std::string ply = (dir / "grid.ply").string();
  ASSERT_EQ(waitFor(start({PLY_GENERATOR, "20000", ply})), 0);
  const std::string full = disk + "/scene.vdx";
  writeFile(full, earlier);
  waitFor(
      start({HOST_PROGRAM, ply, "--command", "Export", "--output", full, "--no-progress"}, log));
  const std::string reported = readFile(log);
  const std::string kept = readFile(full);
  const std::set<std::string> names = listing(disk);
  umount2(disk.c_str(), MNT_DETACH);
  EXPECT_NE(reported.find("closing file: No space left on device"), std::string::npos) << reported;
  EXPECT_EQ(kept, earlier);
  EXPECT_EQ(names, std::set<std::string>{"scene.vdx"});
}

} // namespace

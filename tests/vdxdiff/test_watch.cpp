// vdx diff on the host program's own exports before and after a save that
// --watch reloads: the report names the edit and nothing else.
#include "files.h"
#include "vdx_diff.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

std::string document(const std::string &y) {
  return R"({"version": 1, "name": "watched.c4d", "objects": [
    {"type": "null", "name": "Group", "position": [0, )" +
         y + R"(, 0], "children": [
      {"type": "polygon", "name": "Tri", "points": [[0,0,0],[10,0,0],[0,10,0]],
       "polygons": [[0,1,2]]}]}]})";
}

// The file's bytes once they are a whole scene that differs from `other`,
// waiting at most `tries` times 20 ms.
std::string waitForScene(const std::filesystem::path &path, const std::string &other, int tries) {
  for (int i = 0; i < tries; ++i) {
    const std::string bytes = testsupport::readFile(path);
    if (!bytes.empty() && bytes != other && !kel::vdx::diffScenes(bytes, bytes).failedInput)
      return bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(VdxDiffWatch, AnEditSavedWhileWatchedIsNamedExactly) {
  testsupport::TempDir dir("vdx_diff_watch");
  const std::filesystem::path json = dir / "watched.json";
  const std::filesystem::path scene = dir / "watched.vdx";
  testsupport::writeFile(json, document("50"));
  const std::vector<std::string> args = {
      HOST_PROGRAM, json.string(),  "--no-progress", "--command",       "Export",
      "--output",   scene.string(), "--watch",       "--watch-reloads", "1"};
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, HOST_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const std::string before = waitForScene(scene, "", 1500);
  // The save: written beside and renamed into place, as editors do; saved
  // again should the watch have begun to look only after the first.
  std::string after;
  for (int save = 0; save < 10 && after.empty() && !before.empty(); ++save) {
    testsupport::writeFile(dir / "watched.json.saving", document("75"));
    std::filesystem::rename(dir / "watched.json.saving", json);
    after = waitForScene(scene, before, 150);
  }
  int status = 0;
  if (after.empty())
    ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty()) << "no second export";

  std::ostringstream out;
  kel::vdx::printUnified(out, kel::vdx::diffScenes(before, after), "before.vdx", "after.vdx");
  EXPECT_EQ(out.str(), "--- before.vdx\n"
                       "+++ after.vdx\n"
                       "@@ group watched/Group @@\n"
                       "-transform 1 0 0 0  0 1 0 0  0 0 1 0  0 50 0 1\n"
                       "+transform 1 0 0 0  0 1 0 0  0 0 1 0  0 75 0 1\n");
}

} // namespace

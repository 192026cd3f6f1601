// The live library loader: where it looks, what it logs, what it keeps.
#include "TrevaskLive.h"
#include "fake_tree.h"
#include "kelQuery_api.h"
#include "log_line.h"
#include "trevasklive_loader.h"

#include <gtest/gtest.h>

using testtree::FakeInstallation;
using testtree::FakeLibrary;
using testtree::TempTree;

namespace {

// The messages of the log, without their prefixes.
std::vector<std::string> messages(const TempTree &tree) {
  // Lines of another form or from another source file are kept with a mark instead of being
  // skipped, so they make the comparison in the test fail visibly.
  std::vector<std::string> result;
  for (const std::string &line : testtree::lines(tree.logText())) {
    const auto parsed = testtree::parseLogLine(line);
    if (parsed && parsed->file == "trevasklive_loader.cpp")
      result.push_back(parsed->level + " " + parsed->message);
    else
      result.push_back("unexpected line: " + line);
  }
  return result;
}

TEST(Loader, NoInstallationLogsNothingAndKeepsNoRecord) {
  TempTree tree;
  ::testing::internal::CaptureStderr();
  // The log writes to stderr when it cannot open its file, so the empty capture below shows that
  // the loader did not even try to log.
  EXPECT_EQ(kel_get_scene_api(8, 9), nullptr);
  EXPECT_EQ(kel_live_loader(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Loader, LoadsOnceAndLogsEachStep) {
  FakeInstallation installation;
  kelScene_api *scene = kel_get_scene_api(8, 9);
  ASSERT_NE(scene, nullptr);
  const trevask_live_loader *record = kel_live_loader();
  ASSERT_NE(record, nullptr);
  kelQuery_api *query = kel_get_query_api(8, 9);
  EXPECT_NE(query, nullptr);
  // The range 1..2 matches no installation here, so getting the same pointer shows that no new
  // search took place.
  EXPECT_EQ(kel_get_scene_api(1, 2), scene) << "a loaded library is reused whatever the range";
  EXPECT_EQ(installation.script().calls, (std::vector<std::string>{"initialize"}));

  // The folder already ends in a slash and the loader adds its own, hence the double slash in the
  // logged path. The addresses are taken while the record still exists.
  const std::vector<std::string> expected = {
      "DEBUG shared_library_open: " + installation.folder() + "/keltrevasklive6.so",
      "DEBUG4 Trevask live: " + kel::formatPointer(record->live),
      "DEBUG4 kel_get_query_api -> trevask_live_loader: " + kel::formatPointer(record)};
  EXPECT_EQ(messages(installation.tree()), expected);

  kel_release_live();
  EXPECT_EQ(kel_live_loader(), nullptr);
  // The script can still be read after the release because the test holds its own handle on the
  // library. The destructor of FakeLibrary releases once more, so releasing twice has to work.
  EXPECT_EQ(installation.script().calls, (std::vector<std::string>{"initialize", "destroy"}));
}

// The query call logs the record before it loads anything, so a first call shows 0x0, whereas
// LoadsOnceAndLogsEachStep sees an address because the scene call came first.
TEST(Loader, QueryFirstLogsANullRecord) {
  FakeInstallation installation;
  EXPECT_NE(kel_get_query_api(8, 9), nullptr);
  const auto logged = messages(installation.tree());
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "DEBUG4 kel_get_query_api -> trevask_live_loader: 0x0");
}

TEST(Loader, PluginFolderIsTheSecondPlaceAndTheCurrentDirectoryNever) {
  TempTree tree;
  const std::string folder = tree.install(9);
  tree.support(9);
  // A file that exists but cannot be opened as a library sends the loader on to the plugin folder.
  testtree::writeFile(folder + "keltrevasklive6.so", "not a library");
  const std::string plugins = tree.root() + "/plugins";
  // A library in the current directory must not be loaded.
  const std::string cwd = tree.root() + "/cwd";
  FakeLibrary planted(cwd + "/keltrevasklive6.so");
  const auto previous = testtree::fs::current_path();
  testtree::fs::current_path(cwd);
  // Restores the directory on every way out, including a failed ASSERT. It is declared after the
  // tree and so runs first, before the tree that contains the current directory is destroyed.
  struct Restore {
    testtree::fs::path path;
    ~Restore() { testtree::fs::current_path(path); }
  } restore{previous};
  // The folder does not exist yet, so the first attempt fails in both places and the planted
  // library must remain without calls.
  kel::setPluginFolder(plugins);
  EXPECT_EQ(kel_get_scene_api(8, 9), nullptr);
  EXPECT_EQ(planted.script().calls, std::vector<std::string>{});
  {
    FakeLibrary plugin(plugins + "/keltrevasklive6.so");
    ASSERT_NE(kel_get_scene_api(8, 9), nullptr) << ::testing::PrintToString(messages(tree));
    EXPECT_EQ(plugin.script().calls, std::vector<std::string>{"initialize"});
    // The log holds both attempts in turn: two opens and the warning, then two opens and the
    // address of the loaded library.
    const std::vector<std::string> expected = {
        "DEBUG shared_library_open: " + folder + "/keltrevasklive6.so",
        "DEBUG shared_library_open: " + plugins + "/keltrevasklive6.so",
        "WARNING NO shared handle",
        "DEBUG shared_library_open: " + folder + "/keltrevasklive6.so",
        "DEBUG shared_library_open: " + plugins + "/keltrevasklive6.so",
        "DEBUG4 Trevask live: " + kel::formatPointer(kel_live_loader()->live)};
    EXPECT_EQ(messages(tree), expected);
  }
}

// A failure leaves no record, so the second call searches again and repeats the same three lines.
// The support folder is created because the log is written there.
TEST(Loader, FailedLoadIsRetriedInFull) {
  TempTree tree;
  const std::string folder = tree.install(9);
  tree.support(9);
  EXPECT_EQ(kel_get_query_api(8, 9), nullptr);
  EXPECT_EQ(kel_live_loader(), nullptr);
  EXPECT_EQ(kel_get_query_api(8, 9), nullptr);
  const std::vector<std::string> once = {
      "DEBUG4 kel_get_query_api -> trevask_live_loader: 0x0",
      "DEBUG shared_library_open: " + folder + "/keltrevasklive6.so", "WARNING NO shared handle"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(messages(tree), twice);
}

TEST(Loader, VersionFiveOrBelowUsesTheOldBaseName) {
  TempTree tree;
  // Floating 5 is accepted outside the range 8..9, which is how such an old version reaches the
  // loader at all.
  const std::string folder = tree.install(5, true);
  tree.support(5);
  EXPECT_EQ(kel_get_scene_api(8, 9), nullptr);
  const auto logged = messages(tree);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "DEBUG shared_library_open: " + folder + "/keltrevasklive.so");
}

TEST(Loader, EntryPointGivingNothingClosesTheLibrary) {
  FakeInstallation installation;
  // Set after construction because FakeLibrary resets the script when it opens the library.
  installation.script().initializeReturnsNull = true;
  EXPECT_EQ(kel_get_scene_api(8, 9), nullptr);
  EXPECT_EQ(kel_live_loader(), nullptr);
  const auto logged = messages(installation.tree());
  // Just the open and the null address are logged: the file was opened, so the warning about a
  // missing handle does not appear.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1], "DEBUG4 Trevask live: 0x0");
}

} // namespace

// Installation discovery, the environment filter and the launch.
#include "case_names.h"
#include "test_tree.h"
#include "trevask_install.h"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

using testtree::TempTree;

namespace {

// One installation that a case creates in its tree before searching.
struct Installed {
  int version;
  bool floating;
};

struct SearchCase {
  // Also becomes the test's name through caseName, and GoogleTest demands distinct names within
  // one instantiation, so no two cases may share this text.
  const char *what;
  std::vector<Installed> installed;
  int minVersion, maxVersion;
  int expectedVersion; // -1: nothing found
  bool expectedFloating;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SearchCase &c, std::ostream *os) {
  *os << c.what;
}

// Carries only the parameter type. Its tests are registered under the prefix Cases/, which keeps
// them apart from the plain TEST of the same suite name below.
class LiveLibraryFolderSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(LiveLibraryFolderSearch, TakesTheExpectedFolder) {
  const SearchCase &c = GetParam();
  TempTree tree;
  for (const Installed &i : c.installed)
    tree.install(i.version, i.floating);
  // Starts at -1, the value also expected when nothing is found, so a search that leaves it alone
  // and one that sets it to -1 both pass.
  int found = -1;
  const std::string folder = kel::findLiveLibraryFolder(c.minVersion, c.maxVersion, found);
  EXPECT_EQ(found, c.expectedVersion);
  // The folder comes back with a closing slash, so callers append a file name directly. Floating
  // version 10 gives Trevask10_floating.app/Contents/MacOS/ below the Applications folder of the
  // tree.
  if (c.expectedVersion < 0)
    EXPECT_EQ(folder, "");
  else
    EXPECT_EQ(folder, tree.root() + "/Applications/Trevask" + std::to_string(c.expectedVersion) +
                          (c.expectedFloating ? "_floating" : "") + ".app/Contents/MacOS/");
}

// The cases fix the rule: a regular version counts only inside the range, a floating one also
// outside it but not below 5, and a floating one wins only with a higher version than the best
// regular one. With regular 8 and 9, floating 10 wins; with regular 9, floating 9 loses.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveLibraryFolderSearch,
    ::testing::Values(
        SearchCase{"newest regular", {{8, false}, {9, false}}, 8, 9, 9, false},
        SearchCase{
            "floating 10 beats regular 9", {{8, false}, {9, false}, {10, true}}, 8, 9, 10, true},
        SearchCase{"floating 9 does not beat regular 9", {{9, false}, {9, true}}, 8, 9, 9, false},
        SearchCase{"regular outside the range ignored", {{10, false}}, 8, 9, -1, false},
        SearchCase{"floating 7 outside the range taken", {{7, true}}, 8, 9, 7, true},
        SearchCase{"floating below 5 never", {{4, true}}, 1, 9, -1, false},
        SearchCase{"nothing installed", {}, 8, 9, -1, false}),
    [](const auto &param) { return testsupport::caseName(param.param.what); });

// A plain file stands where the folder belongs, so a search that tested only for existence would
// wrongly report version 9.
TEST(LiveLibraryFolderSearch, NeedsADirectory) {
  TempTree tree;
  testtree::writeFile(tree.root() + "/Applications/Trevask9.app/Contents/MacOS", "not a folder");
  int found = -1;
  EXPECT_EQ(kel::findLiveLibraryFolder(8, 9, found), "");
  EXPECT_EQ(found, -1);
}

// One tree grows step by step. No range applies here, and any regular version goes before a
// floating one: floating 12 gives way to regular 6, which then gives way to regular 9.
TEST(LogFolderVersion, RegularBeforeFloatingThenNone) {
  TempTree tree;
  EXPECT_EQ(kel::findLogFolderVersion(), -1);
  tree.install(12, true);
  EXPECT_EQ(kel::findLogFolderVersion(), 12);
  tree.install(6);
  EXPECT_EQ(kel::findLogFolderVersion(), 6);
  tree.install(9);
  EXPECT_EQ(kel::findLogFolderVersion(), 9);
}

TEST(ExecutableSearch, NamesByVersionAndVariant) {
  struct Case {
    Installed installed;
    int minVersion, maxVersion;
    std::string expectedName; // below the installation folder; "" when nothing is found
  };
  // Versions 8 and 9 share the plain name, version 6 carries its number, and floating adds its
  // ending after that. Floating 7 gives nothing for 8..9, although the library search accepts it
  // for the same range.
  const Case cases[] = {
      {{9, false}, 8, 9, "trevask"},  {{9, true}, 8, 9, "trevask_floating"},
      {{6, false}, 5, 6, "trevask6"}, {{6, true}, 5, 6, "trevask6_floating"},
      {{7, true}, 8, 9, ""},
  };
  for (const Case &c : cases) {
    // Each case needs a new tree, or the installations of earlier cases would take part in its
    // search.
    TempTree tree;
    const std::string folder = tree.install(c.installed.version, c.installed.floating);
    EXPECT_EQ(kel::findExecutable(c.minVersion, c.maxVersion),
              c.expectedName.empty() ? "" : folder + c.expectedName)
        << "version " << c.installed.version << (c.installed.floating ? " floating" : "");
  }
}

// The version decides before the variant: floating 9 beats regular 8, and only once regular 9
// exists does the variant settle the choice.
TEST(ExecutableSearch, RegularBeforeFloatingOfTheSameVersionAndHighestFirst) {
  TempTree tree;
  tree.install(8);
  tree.install(9, true);
  EXPECT_EQ(kel::findExecutable(8, 9), kel::installFolder(9, true) + "trevask_floating");
  const std::string regular = tree.install(9);
  EXPECT_EQ(kel::findExecutable(8, 9), regular + "trevask");
}

// Works on the process-wide root directly, without a tree. The support folder for -1 is spelled
// out as Trevask-1, because -1 is what findLogFolderVersion gives when nothing is installed.
TEST(InstallRoot, DefaultsToTheRealRootAndIgnoresTrailingSlashes) {
  kel::setInstallRoot("/");
  EXPECT_EQ(kel::installFolder(9, false), "/Applications/Trevask9.app/Contents/MacOS/");
  EXPECT_EQ(kel::supportFolder(-1), "/Library/Application Support/Trevask-1/");
  kel::setInstallRoot("/tmp/tree//");
  EXPECT_EQ(kel::installFolder(6, true),
            "/tmp/tree/Applications/Trevask6_floating.app/Contents/MacOS/");
  // Also puts the root back to its default, so later tests do not inherit /tmp/tree.
  kel::setInstallRoot("");
  EXPECT_EQ(kel::installRoot(), "");
}

TEST(PluginFolder, FolderOfTheLibraryFile) {
  TempTree tree;
  const std::string folder = tree.root() + "/plugins/trevask";
  testtree::writeFile(folder + "/trevask.xlib", "");
  kel::setPluginFolder(folder + "/trevask.xlib");
  EXPECT_EQ(kel::pluginFolder(), folder);
  // A path ending in a slash names the folder itself and gives the same result as the path of a
  // file in it.
  kel::setPluginFolder(folder + "/");
  EXPECT_EQ(kel::pluginFolder(), folder);
}

std::vector<std::string> envArray(const kel::FilterEnv &env) {
  std::vector<std::string> result;
  // Copies the entries up to the null pointer that ends the array, the form in which exec
  // functions take an environment.
  char *const *p = env.envp();
  for (; *p != nullptr; ++p)
    result.emplace_back(*p);
  return result;
}

TEST(FilterEnv, RemovesTheListedVariablesOnlyAndSortsWithoutDuplicates) {
  // Eleven entries shrink to six. Names are compared whole up to the equals sign, so PYTHONPATHS
  // stays while PYTHONPATH goes; QT_PLUGIN_PATH goes even with an empty value; PYTHONHOME without
  // an equals sign stays; and the second b=2 is dropped.
  const char *const environment[] = {"PYTHONPATH=x",
                                     "PYTHONPATHS=y",
                                     "b=2",
                                     "PYTHONHOME=/opt/py",
                                     "B=1",
                                     "b=2",
                                     "QT_PLUGIN_PATH=",
                                     "PYTHONHOME",
                                     "\xc3\xa9=1",
                                     "A=\xc3\xa9",
                                     "NCS_USER_PREFS=1",
                                     nullptr};
  const kel::FilterEnv env(kel::launchFilteredVariables(), environment);
  // Byte order: upper case before lower case, a byte above 0x7f after both.
  EXPECT_EQ(envArray(env), (std::vector<std::string>{"A=\xc3\xa9", "B=1", "PYTHONHOME",
                                                     "PYTHONPATHS=y", "b=2", "\xc3\xa9=1"}));
  EXPECT_EQ(env.envp()[6], nullptr);
}

TEST(FilterEnv, EmptyEnvironmentGivesOnlyTheTerminator) {
  const char *const environment[] = {nullptr};
  const kel::FilterEnv env(kel::launchFilteredVariables(), environment);
  // Even with no entries there must be an array holding the terminator, not a null pointer.
  ASSERT_NE(env.envp(), nullptr);
  EXPECT_EQ(env.envp()[0], nullptr);
}

// The comparison includes the order, so a new variable has to be entered here at the same
// position.
TEST(FilterEnv, ListOfVariablesInOrder) {
  EXPECT_EQ(
      kel::launchFilteredVariables(),
      (std::vector<std::string>{"PYTHONHOME", "PYTHONPATH", "QTWEBENGINE_CHROMIUM_FLAGS",
                                "QTWEBENGINE_REMOTE_DEBUGGING", "QT_PLUGIN_PATH", "NCS_USER_PREFS",
                                "NCS_MACHINE_PREFS", "PYTHONDONTWRITEBYTECODE"}));
}

// Looks only at existence, so whoever writes the file has to make it appear complete, as the
// launch script does by renaming.
bool waitForFile(const std::string &path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (testtree::fs::exists(path))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The host must be left without children: nothing to reap, no zombie.
void expectNoChildren() {
  int status = 0;
  errno = 0;
  // Only ECHILD proves that there are no children: a running child would give 0 and an ended one
  // its process id. errno is cleared first so that an old value cannot pass the check.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Launch, StartsTheExecutableWithoutArgumentsAndAFilteredEnvironment) {
  TempTree tree;
  const std::string folder = tree.install(9);
  tree.install(8);
  // The stand-in renderer reports its arguments and environment, then ends.
  testtree::writeFile(folder + "trevask",
                      "#!/bin/sh\n"
                      "echo \"$0 $#\" > \"$0.args\"\n"
                      "env > \"$0.env.part\" && mv \"$0.env.part\" \"$0.env\"\n",
                      true);
  ::setenv("PYTHONPATH", "/planted", 1);
  ::setenv("PYTHONPATHS", "kept", 1);
  // The result is stored and asserted only after both variables are unset, since a failing ASSERT
  // would return early and leave them set for later tests.
  const bool launched = kel::launchTrevask(8, 9);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONPATHS");
  ASSERT_TRUE(launched);
  // Checked while the script may still be running, so the launched program must already be
  // detached from the host and not merely reaped later.
  expectNoChildren();
  // The script writes the arguments first and renames the environment file last, so once this file
  // exists both can be read in full.
  ASSERT_TRUE(waitForFile(folder + "trevask.env", std::chrono::seconds(20)));
  EXPECT_EQ(testtree::readFile(folder + "trevask.args"), folder + "trevask 0\n");
  // The added newline lets the first variable match the patterns too; without the leading newline,
  // a name that merely ends in PYTHONPATH would match.
  const std::string env = "\n" + testtree::readFile(folder + "trevask.env");
  EXPECT_EQ(env.find("\nPYTHONPATH="), std::string::npos);
  EXPECT_NE(env.find("\nPYTHONPATHS=kept\n"), std::string::npos);
}

// Each step adds one more piece of an installation to the same tree, and the launch must still
// fail until a file with execute permission is there.
TEST(Launch, FailsWithoutARunnableExecutable) {
  TempTree tree;
  EXPECT_FALSE(kel::launchTrevask(8, 9)) << "nothing installed";
  tree.install(7, true);
  EXPECT_FALSE(kel::launchTrevask(8, 9)) << "only a floating 7 for the range 8..9";
  const std::string folder = tree.install(9);
  EXPECT_FALSE(kel::launchTrevask(8, 9)) << "folder without the executable";
  testtree::writeFile(folder + "trevask", "#!/bin/sh\nexit 0\n", false);
  EXPECT_FALSE(kel::launchTrevask(8, 9)) << "executable without execute permission";
  // Covers all four attempts: a process started for a failed launch must have been reaped as well.
  expectNoChildren();
}

} // namespace

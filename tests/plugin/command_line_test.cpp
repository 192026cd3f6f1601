// The host program's command line: both option forms, --version, a document
// on standard input, and what it refuses.
#include "support.h"

#include <gtest/gtest.h>

using namespace plugintest;

namespace {

// The document carries no name of its own, so the root group of the scene is named after the input
// file, "room" for room.json. The standard input test depends on that.
const std::string kTwoObjects = R"({ "version": 1, "objects": [
  { "type": "null", "name": "Lamp" }, { "type": "null", "name": "Chair" } ] })";

} // namespace

TEST(CommandLine, ValuesAfterAnEqualsSignReadAsTheNextArgument) {
  TempDir dir;
  writeFile(dir / "room.json", kTwoObjects);
  const HostRun spaced = runHost(
      {(dir / "room.json").string(), "--command", "Export", "--output", (dir / "a.vdx").string()});
  const HostRun joined = runHost(
      {(dir / "room.json").string(), "--command=Export", "--output=" + (dir / "b.vdx").string()});
  ASSERT_EQ(spaced.exit, 0) << spaced.err;
  ASSERT_EQ(joined.exit, 0) << joined.err;
  EXPECT_EQ(readFile(dir / "a.vdx"), readFile(dir / "b.vdx"));
}

TEST(CommandLine, DocumentFromStandardInputExportsAsUntitled) {
  TempDir dir;
  writeFile(dir / "room.json", kTwoObjects);
  const HostRun fromFile = runHost({(dir / "room.json").string(), "--command", "Export", "--output",
                                    (dir / "file.vdx").string()});
  const HostRun fromInput =
      runHost({"-", "--command", "Export", "--output", (dir / "input.vdx").string()}, {},
              (dir / "room.json").string());
  ASSERT_EQ(fromInput.exit, 0) << fromInput.err;
  std::string expected = readFile(dir / "file.vdx");
  const std::string root = "group \"room\" {";
  // The two scenes may differ in the root group's name alone, so the expected text is the file's
  // export with that one name swapped. If the group line were missing, find would give npos and
  // replace would throw, which fails the test too.
  expected.replace(expected.find(root), root.size(), "group \"untitled\" {");
  EXPECT_EQ(readFile(dir / "input.vdx"), expected);

  writeFile(dir / "broken.json", "{ \"objects\": [");
  const HostRun broken = runHost({"-", "--command", "Export", "--output", (dir / "x.vdx").string()},
                                 {}, (dir / "broken.json").string());
  EXPECT_EQ(broken.exit, 1);
  EXPECT_EQ(broken.err.rfind("c4dhost_run: standard input:1:", 0), 0u) << broken.err;
}

TEST(CommandLine, VersionAndRefusals) {
  const HostRun version = runHost({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out.rfind("c4dhost_run 1.0 (host interface version 21000", 0), 0u)
      << version.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Exit status 2 marks a command line that cannot be understood, against 1 for a document that
  // fails to load. The messages are compared whole, so a second complaint in the same run would
  // fail the case.
  const Case cases[] = {
      {{"--list=yes"}, "c4dhost_run: --list takes no value\n"},
      {{"--list", "--output"}, "c4dhost_run: --output needs a value\n"},
      {{"--colour=red"}, "c4dhost_run: unknown option --colour (see --help)\n"},
      {{"--list", "--outptu=x.vdx"},
       "c4dhost_run: unknown option --outptu; did you mean --output? (see --help)\n"},
      {{"--list", "--host-version=x"},
       "c4dhost_run: --host-version needs a whole number, not \"x\"\n"},
  };
  for (const Case &c : cases) {
    // The first argument labels the case in a failure message, so no case may have an empty
    // argument list.
    SCOPED_TRACE(c.args.front());
    const HostRun run = runHost(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CommandLine, SelectWithExportWarnsThatEverythingIsSent) {
  TempDir dir;
  writeFile(dir / "room.json", kTwoObjects);
  const HostRun run = runHost({(dir / "room.json").string(), "--select", "Lamp", "--command",
                               "Export", "--output", (dir / "out.vdx").string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "c4dhost_run: selected Lamp\n"
                     "c4dhost_run: warning: --select does not narrow an Export; Export sends "
                     "every object\n");
  // Chair was not selected and still has to be in the file, which proves the warning true.
  EXPECT_NE(readFile(dir / "out.vdx").find("group \"Chair\""), std::string::npos);
}

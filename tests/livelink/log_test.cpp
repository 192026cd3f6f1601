// The live-link log: line format, time stamp, file place and size rule.
#include "Log.h"
#include "log_line.h"
#include "test_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testtree::TempTree;

namespace {

// The second argument counts microseconds and is cut, not rounded: 42999 gives .042, and 999999
// gives .999 without carrying into the seconds.
TEST(LogTime, MillisecondsInThreeDigits) {
  EXPECT_EQ(kel::formatLogTime("10:15:02", 7000), "10:15:02.007");
  EXPECT_EQ(kel::formatLogTime("10:15:02", 42999), "10:15:02.042");
  EXPECT_EQ(kel::formatLogTime("23:59:59", 999999), "23:59:59.999");
  EXPECT_EQ(kel::formatLogTime("00:00:00", 0), "00:00:00.000");
}

TEST(LogLevels, Names) {
  const char *expected[] = {"ERROR",  "WARNING", "INFO",   "DEBUG", "DEBUG1",
                            "DEBUG2", "DEBUG3",  "DEBUG4", "NONE"};
  // Converts the numbers 0 to 8 directly, so the order of the enumerators is part of what is
  // tested.
  for (int level = 0; level <= 8; ++level)
    EXPECT_STREQ(kel::logLevelName(static_cast<kel::LogLevel>(level)), expected[level]);
}

// The null form is fixed as 0x0 because the C library's own output for a null pointer differs
// between platforms.
TEST(LogPointer, NullReadsAsZeroX0) {
  EXPECT_EQ(kel::formatPointer(nullptr), "0x0");
  int x = 0;
  EXPECT_EQ(kel::formatPointer(&x).substr(0, 2), "0x");
}

TEST(LogFile, LinesInTheSupportFolderOfTheInstalledVersion) {
  TempTree tree;
  tree.install(9);
  tree.install(12, true);
  tree.support(9);
  // Has to stay directly above the first KEL_LOG, whose place in the source it computes for the
  // comparison below.
  const int line = __LINE__ + 1;
  KEL_LOG(kel::LogLevel::Warning) << "first " << 1;
  KEL_LOG(kel::LogLevel::Debug4) << "second";
  // Regular 9 decides the folder although floating 12 is newer. The double slash belongs to the
  // expected path.
  EXPECT_EQ(kel::Output2FILE::path(),
            tree.root() + "/Library/Application Support/Trevask9//sceneapi.log");
  const auto logged = testtree::lines(tree.logText());
  ASSERT_EQ(logged.size(), 2u);
  const auto first = testtree::parseLogLine(logged[0]);
  ASSERT_TRUE(first) << logged[0];
  // Only the time cannot be known beforehand, so it is taken from the parsed line and everything
  // else is compared exactly.
  EXPECT_EQ(logged[0],
            "log_test.cpp:" + std::to_string(line) + " - " + first->time + " WARNING:  first 1");
  const auto second = testtree::parseLogLine(logged[1]);
  ASSERT_TRUE(second) << logged[1];
  EXPECT_EQ(second->level, "DEBUG4");
  EXPECT_EQ(second->message, "second");
}

TEST(LogFile, BaseNameAfterTheLastSlashOrBackslash) {
  TempTree tree;
  tree.install(9);
  tree.support(9);
  ASSERT_NE(kel::Output2FILE::stream(), nullptr);
  // Both kinds of slash are mixed and the last one of either kind counts, leaving unit.cpp.
  kel::FILELog().beginLine(kel::LogLevel::Info, "C:\\src\\dev/sub\\unit.cpp", 7) << "x";
  kel::FILELog().beginLine(kel::LogLevel::Info, "plain.cpp", 8) << "y";
  const auto logged = testtree::lines(tree.logText());
  ASSERT_EQ(logged.size(), 2u);
  // Eleven characters include the space after the 7, so a longer number starting with 7 would not
  // match.
  EXPECT_EQ(logged[0].substr(0, 11), "unit.cpp:7 ");
  EXPECT_EQ(logged[1].substr(0, 12), "plain.cpp:8 ");
}

TEST(LogFile, IsNotInheritedByLaunchedPrograms) {
  TempTree tree;
  tree.install(9);
  tree.support(9);
  std::FILE *log = kel::Output2FILE::stream();
  ASSERT_NE(log, nullptr);
  const int flags = ::fcntl(::fileno(log), F_GETFD);
  ASSERT_NE(flags, -1);
  // With this flag the descriptor closes on exec, so a launched renderer does not keep the log
  // open.
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST(LogFile, StartsOverAtTwentyMebibytes) {
  struct Case {
    long existingSize;
    bool keepsOldContent;
  };
  // One byte below the limit the old content stays and the line is appended; at the limit itself
  // the file starts over.
  for (const Case c : {Case{kel::kLogSizeLimit - 1, true}, Case{kel::kLogSizeLimit, false}}) {
    TempTree tree;
    tree.install(9);
    tree.support(9);
    const std::string path = kel::Output2FILE::path();
    testtree::writeFile(path, "");
    // Extending the empty file fills it with zero bytes, so the position of the first other byte
    // tells how much old content was kept.
    ASSERT_EQ(::truncate(path.c_str(), c.existingSize), 0);
    KEL_LOG(kel::LogLevel::Info) << "after";
    const std::string text = testtree::readFile(path);
    const std::size_t kept = c.keepsOldContent ? static_cast<std::size_t>(c.existingSize) : 0;
    ASSERT_GT(text.size(), kept) << "existing size " << c.existingSize;
    EXPECT_EQ(text.find_first_not_of('\0'), kept) << "existing size " << c.existingSize;
    const std::string appended = text.substr(kept);
    // The parser takes a line without its newline, so the last character is removed here and
    // expected again in the full comparison.
    const auto parsed = testtree::parseLogLine(appended.substr(0, appended.size() - 1));
    ASSERT_TRUE(parsed) << appended;
    EXPECT_EQ(appended, "log_test.cpp:" + std::to_string(parsed->line) + " - " + parsed->time +
                            " INFO:  after\n");
  }
}

// A failed open is not remembered: each message tries again and reports again, so two messages
// give the same text twice.
TEST(LogFile, WithoutAnInstallationEveryMessageReportsTheFailedOpen) {
  TempTree tree;
  EXPECT_EQ(kel::Output2FILE::path(),
            tree.root() + "/Library/Application Support/Trevask-1//sceneapi.log");
  ::testing::internal::CaptureStderr();
  KEL_LOG(kel::LogLevel::Error) << "lost";
  KEL_LOG(kel::LogLevel::Error) << "lost too";
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string once = "could not open log file:\nopening log: No such file or directory\n";
  EXPECT_EQ(err, once + once);
}

} // namespace

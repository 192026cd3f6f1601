#include "suggest.h"

#include <gtest/gtest.h>

namespace {

const std::vector<std::string_view> kOptions = {
    "--list",   "--command", "--output",        "--preview", "--select",
    "--strict", "--watch",   "--watch-reloads", "--times",   "--help"};

TEST(Suggest, TheNearestKnownNameOrNone) {
  struct Case {
    const char *given;
    const char *expected; // "" for no suggestion
  };
  const Case cases[] = {
      {"--outptu", "--output"},  // two neighbours swapped
      {"--ouput", "--output"},   // a letter dropped
      {"--outputt", "--output"}, // a letter added
      {"--watch-reload", "--watch-reloads"},
      {"--comand", "--command"},
      {"--out", "--output"}, // the beginning of one name only
      {"--s", ""},           // the beginning of two
      {"--colour", ""},      // near nothing
      {"--x", ""},
      {"-", ""},
      {"--", ""},
      {"--strcit", "--strict"},
      {"--time", "--times"}, // one letter off wins over being a beginning
  };
  for (const Case &c : cases)
    EXPECT_EQ(cli::nearest(c.given, kOptions), c.expected) << c.given;
  EXPECT_EQ(cli::didYouMean("--outptu", kOptions), "; did you mean --output?");
  EXPECT_EQ(cli::didYouMean("--colour", kOptions), "");
  EXPECT_EQ(cli::nearest("rendr", {"print", "check", "stats", "render"}), "render");
}

TEST(Suggest, OptionsOfAUsageText) {
  const char *usage = "usage: vdx print [--limit N] [--ascii] FILE\n"
                      "--limit N (-n N)  show at most N; --limit=N is --limit N\n"
                      "a-- b --wire-frame\n";
  EXPECT_EQ(cli::optionsIn(usage),
            (std::vector<std::string_view>{"--limit", "--ascii", "--wire-frame"}));
}

} // namespace

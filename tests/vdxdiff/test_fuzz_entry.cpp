// Runs the diff's fuzz entry over its seeds and mutations of them, on one
// side or on both, so that the sanitizer builds exercise it with any
// compiler.
#include "files.h"
#include "rng.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Drives the fuzz entry point with byte strings built from the seed files and looks at no result,
// so a failure shows as a crash or a sanitizer report. A seed goes in whole, and a short one also
// cut at every seventh length. After that, 3000 rounds edit randomly picked seeds and feed the
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void feed(const std::string &bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

std::vector<std::string> seeds() {
  std::vector<std::string> all;
  for (const auto &entry : std::filesystem::directory_iterator(VDX_DIFF_SEEDS_DIR))
    all.push_back(testsupport::readFile(entry.path()));
  return all;
}

TEST(VdxDiffFuzzEntry, SeedsTruncationsAndMutations) {
  const std::vector<std::string> bases = seeds();
  // An empty seed folder must stop the test here, since the rounds below pick an index under
  // bases.size().
  ASSERT_FALSE(bases.empty());
  for (const std::string &base : bases) {
    feed(base);
    if (base.size() < 8192)
      for (std::size_t n = 0; n <= base.size(); n += 7)
        feed(base.substr(0, n));
  }
  testsupport::Rng rng(20270103);
  // The binary marker is split before "c" because a hex escape takes in every hex digit that
  // follows it.
  const std::string tokens[] = {"}\n",
                                "{",
                                "\"",
                                "group \"g\" {\n",
                                "object \"g\" {\n",
                                "\n--vdx-diff--\n",
                                "[ ",
                                "\x01\x02\x03"
                                "c",
                                "1e9",
                                "-"};
  for (int round = 0; round < 3000; ++round) {
    std::string s = bases[rng.below(bases.size())];
    // One to three edits, ending early once an erase has emptied the string, as there is no
    // position left to pick.
    for (std::size_t e = 1 + rng.below(3); e > 0 && !s.empty(); --e) {
      const std::size_t at = rng.below(s.size());
      switch (rng.below(4)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << rng.below(8)));
        break;
      case 1:
        s.erase(at, 1 + rng.below(64));
        break;
      case 2:
        s.insert(at, s.substr(at, 1 + rng.below(256)));
        break;
      default:
        s.insert(at, tokens[rng.below(std::size(tokens))]);
        break;
      }
    }
    feed(s);
  }
}

} // namespace

// Runs the reader's fuzz entry over deterministic mutations of valid scenes,
// so that the sanitizer builds exercise it with any compiler.
#include "rng.h"
#include "vdx_fixtures.h"
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Drives the libFuzzer entry point as an ordinary function, without the fuzzing engine. One test
// works through each cut and a set of byte replacements of two valid scenes; the other stacks
// random edits on them from a fixed seed. The entry's result is not looked at, so a fault shows as
// a crash or a sanitizer report. The random test therefore parses each input again to count
// acceptances and refusals.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void feed(const std::string &bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
}

using testsupport::Rng;

// Built on the first call and kept, so references to the scenes stay valid throughout the tests.
const std::vector<std::string> &bases() {
  static const std::vector<std::string> all = {vdxtest::cubeScene(), vdxtest::richScene()};
  return all;
}

// Whole tokens reach branches that single random bytes would hardly ever spell out, such as
// "#define ".
const std::vector<std::string> kTokens = {"[",
                                          "]",
                                          "{",
                                          "}\n",
                                          "\"",
                                          "xX",
                                          "bX",
                                          "\n",
                                          " ",
                                          ",",
                                          "! ",
                                          "on",
                                          "inf",
                                          "#define ",
                                          "#modify ",
                                          "\x01\x02\x03",
                                          "c",
                                          "r",
                                          "group ",
                                          "surface ",
                                          "[\n",
                                          "-",
                                          "9e9",
                                          "reflection map ",
                                          "set transform ",
                                          "\xc3\xa9"};

TEST(VdxFuzzEntry, EveryTruncationAndByteReplacement) {
  // The length 15 is needed because the first byte is zero; without it the string would end there
  // and be empty.
  const std::string interesting = std::string("\x00\x01\x02\x03\n \"{}[],!x\xff", 15);
  for (const std::string &base : bases()) {
    for (std::size_t n = 0; n <= base.size(); ++n)
      feed(base.substr(0, n));
    for (std::size_t i = 0; i < base.size(); ++i) {
      // A fresh copy for each position keeps the change to one byte. A scene of 1000 bytes gives
      // 1001 cuts and 15000 replacements.
      std::string mutated = base;
      for (const char b : interesting) {
        mutated[i] = b;
        feed(mutated);
      }
    }
  }
}

TEST(VdxFuzzEntry, RandomMutations) {
  Rng rng(20261218);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = bases()[rng.below(bases().size())];
    const std::size_t edits = 1 + rng.below(4);
    // An erase can empty the string, and then there is no position left to draw.
    for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng.below(s.size());
      switch (rng.below(7)) {
      case 0: // flip one bit
        s[at] = static_cast<char>(s[at] ^ (1 << rng.below(8)));
        break;
      case 1: // random bytes in
        for (std::size_t k = 1 + rng.below(8); k > 0; --k)
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(rng.next()));
        break;
      case 2: // a range out
        // Erasing past the end is cut off at the end, so the length needs no check.
        s.erase(at, 1 + rng.below(64));
        break;
      case 3: // a range doubled
        // substr makes a copy first, so the string is not inserted from its own moving storage.
        s.insert(at, s.substr(at, 1 + rng.below(64)));
        break;
      case 4: { // a piece of the other scene spliced in
        // The draw covers both scenes, so the piece may also come from the one being edited.
        const std::string &other = bases()[rng.below(bases().size())];
        const std::size_t from = rng.below(other.size());
        s.insert(at, other.substr(from, 1 + rng.below(128)));
        break;
      }
      case 5: // four bytes overwritten, as a wild binary count would be
        // Overwriting keeps the length, so a changed count no longer fits the data after it; near
        // the end fewer than four bytes change.
        for (std::size_t k = 0; k < 4 && at + k < s.size(); ++k)
          s[at + k] = static_cast<char>(rng.next());
        break;
      default: // a token of the format
        s.insert(at, kTokens[rng.below(kTokens.size())]);
        break;
      }
    }
    feed(s);
    (kel::vdx::parse(s).ok() ? accepted : refused) += 1;
  }
  // Both outcomes occur, so the mutations reach past the first byte.
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(refused, 100u);
}

} // namespace

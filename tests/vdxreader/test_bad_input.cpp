// Malformed .vdx input: every fault is refused with the offset where it was
// found and a message saying what was expected there.
#include "vdx_fixtures.h"
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace kel::vdx;

namespace {

// Feeds malformed bytes to the parser and checks both the offset and the wording of the fault. A
// table of short inputs goes through the tree-building parse and then through the event reading,
// which must report the identical error. Fixture files, an input with too many items, the prefixes
// of a valid scene and unreadable paths cover what short literals do not. Offsets count bytes from
// the start of the input, so lengthening a literal before its fault moves the expected offset too.
struct BadCase {
  const char *label;
  std::string bytes;
  std::size_t offset;
  std::string message; // a part of the message
};

std::string repeated(const std::string &piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += piece;
  return out;
}

// Offsets point at the piece that is wrong, not at the start of its line. The text "v" [ with its
// blanks takes bytes 0 to 5, so a binary block starts at 6: a bad marker is reported at 6, an
// unknown tag at 9 and a count beyond the end at 10. A block left open is reported at the input's
// size, as with the group line and "flags 1", 12 + 8 = 20 bytes.
std::vector<BadCase> badCases() {
  using vdxtest::header;
  // A binary count is held against the bytes left: 5 floats need 20, but 8 zeros and the 4 bytes
  // closing the line leave 12. The count 0xffffffff needs 17179869180 bytes, which does not fit 32
  // bits, so the size has to be worked out in a wider type. The document takes one of the 1000
  // levels, so the 1000th opening is refused: the bracket at 4 + 999 = 1003, the group at 999 * 12
  // = 11988.
  return {
      {"truncated binary header", "\"v\" [ \x01\x02\x03", 6,
       "cut short: its header needs 8 bytes, 3 left"},
      {"binary count beyond end", "\"v\" [ " + header('f', 5) + std::string(8, '\0') + "] ,\n", 10,
       "binary block of 5 values needs 20 data bytes, but only 12 are left"},
      {"binary count far beyond end", "\"v\" [ " + header('c', 0xffffffffu) + "] ,\n", 10,
       "needs 17179869180 data bytes"},
      {"unknown binary tag", "\"v\" [ " + header('z', 0) + "] ,\n", 9,
       "unknown binary block type 'z"},
      {"bad binary marker",
       "\"v\" [ \x01\x05\x03"
       "f" +
           std::string(4, '\0') + "] ,\n",
       6, "bad binary block marker"},
      {"unterminated quote at line end", "group \"abc\n{\n}\n", 10,
       "unterminated quoted string opened at offset 6"},
      {"unterminated quote at end of file", "\"texture\" \"abc", 14,
       "unterminated quoted string opened at offset 10: expected '\"', found the end of the file"},
      {"quote broken by a carriage return", "\"a\" \"b\r\",\n", 6, "unterminated quoted string"},
      {"no hex digits", "\"n\" xXzz,\n", 6, "expected hexadecimal digits after xX, found 'zz,'"},
      {"odd hex digits", "\"n\" xXabc,\n", 6, "odd number of hexadecimal digits (3)"},
      {"bad hex digit", "\"n\" xXa1g2,\n", 8, "bad hexadecimal digit 'g2,'"},
      {"bad byte hex", "icon bX0g\n", 8, "bad hexadecimal digit"},
      {"missing opening brace", "group \"g\"\n}\n", 9,
       "expected '{' to open the group, found a line feed"},
      {"missing closing brace", "group \"g\" {\nflags 1\n", 20,
       "the group opened at offset 0 is not closed: expected '}'"},
      {"closing brace without block", "}\n", 0, "'}' without an open block"},
      {"closing brace without line feed", "group \"g\" {\n}", 13, "expected a line feed after '}'"},
      {"binary garbage", "\x01\x02garbage\n", 0,
       "expected a statement or an attribute name, found byte 0x01"},
      {"punctuation garbage", "group \"g\" {\n,,,\n}\n", 12, "expected a statement"},
      {"tab", "\tflags 1\n", 0, "found byte 0x09"},
      {"unknown directive", "#include \"x\"\n", 0, "unknown directive '#include'"},
      {"short transform", "transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1\n", 39,
       "expected one of the 16 numbers of the transform, found a line feed"},
      {"fractional version", "version 9.5\n", 8, "the version number must be a whole number"},
      {"negative id", "id -1\n", 3, "the id must be a whole number from 0 to 4294967295"},
      {"junk after a number", "scale 1 2 3x\n", 10,
       "expected a number of the scale line, found '3x'"},
      {"quoted line without comma", "\"a\" 1\n", 5,
       "expected ',' at the end of the attribute line"},
      {"plain line with comma", "a 1,\n", 3, "unexpected ','"},
      {"unclosed array", "\"a\" [ 1,2\n", 10, "expected ',' or ']' in the array, found the end"},
      {"empty array element", "\"a\" [ 1, ] ,\n", 9, "expected an array element"},
      {"link without target", "\"a\" ! ,\n", 6, "expected a captured shader or a shader number"},
      {"shader brace without line feed", "\"s\" \"t\" {}\n", 9, "expected a line feed after '{'"},
      {"unclosed captured shader", "surface \"kel\" {\n\"a\" 1,\n", 23,
       "the captured shader opened at offset 8 is not closed"},
      {"unterminated print", "#print \"abc\n", 12, "unterminated #print text"},
      {"comment at end without line feed", "// x", 4,
       "expected a line feed at the end of the comment"},
      {"numbered shader without brace", "#define shader 3 kel\n}\n", 20,
       "expected ' {' at the end"},
      {"arrays nested too deep", "\"a\" " + repeated("[", 5000), 1003, "nesting deeper than 1000"},
      {"groups nested too deep", repeated("group \"g\" {\n", 2000), 11988,
       "nesting deeper than 1000"},
  };
}

TEST(VdxBadInput, RefusedWithOffsetAndExpectation) {
  for (const BadCase &c : badCases()) {
    SCOPED_TRACE(c.label);
    const ParseResult result = parse(c.bytes);
    // ASSERT leaves the whole test, so an input that parses hides the cases after it, while a
    // wrong offset or message lets the loop go on.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.offset, c.offset);
    EXPECT_NE(result.error.message.find(c.message), std::string::npos) << result.error.message;
    // A reading without the tree meets the same fault.
    Counter counter;
    // The qualified name is needed: the variable being declared is already in scope in its own
    // initializer and would hide the function.
    const std::optional<ParseError> read = kel::vdx::read(c.bytes, counter);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->offset, result.error.offset);
    EXPECT_EQ(read->message, result.error.message);
  }
}

// Malformed files, each with the fault it is refused with; an input that a
// fuzz run finds breaking the reader joins them.
TEST(VdxBadInput, FixtureFiles) {
  struct Fixture {
    std::string name;
    std::size_t offset;
    std::string message;
  };
  // Unlike the table above, these messages are compared whole. 255 values of 4 bytes make the
  // 1020.
  const std::vector<Fixture> fixtures = {
      {"bad_binary_count.vdx", 22,
       "binary block of 255 values needs 1020 data bytes, but only 6 are left in the file"},
  };
  std::vector<std::string> onDisk;
  for (const auto &entry : std::filesystem::directory_iterator(VDX_FIXTURES_DIR))
    if (entry.path().filename().string().starts_with("bad_"))
      onDisk.push_back(entry.path().filename().string());
  // This compares numbers, not names; a row whose file is missing fails below, where parseFile
  // reports a different fault.
  EXPECT_EQ(onDisk.size(), fixtures.size()) << "every bad_ fixture needs its expected fault";
  for (const Fixture &f : fixtures) {
    SCOPED_TRACE(f.name);
    const ParseResult result = parseFile(std::string(VDX_FIXTURES_DIR) + "/" + f.name);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error.offset, f.offset);
    EXPECT_EQ(result.error.message, f.message);
  }
}

TEST(VdxBadInput, TooManyItemsForTheInput) {
  // Three bytes per array element that the tree keeps apart: refused before
  // the tree outgrows the input by more than a fixed factor.
  const int n = 1700000;
  // Each "on" becomes an element of its own, so this asks for 1700001 elements in 5100012 bytes.
  const std::string text = "\"a\" [\n" + repeated("on,", n) + "on ],\n";
  const ParseResult result = parse(text);
  ASSERT_FALSE(result.ok());
  // The expected limit is taken from maxItems for this size, so the test follows a change of the
  // factor.
  EXPECT_NE(result.error.message.find("more than " + std::to_string(maxItems(text.size())) +
                                      " blocks, statements, attributes and array elements"),
            std::string::npos)
      << result.error.message;
  // The refusal has to come while input is still left, not once the whole array has been read.
  EXPECT_LT(result.error.offset, text.size());

  // The same number of numbers, kept flat, is taken.
  const ParseResult flat = parse("\"a\" [\n" + repeated("1,", n) + "1 ],\n");
  ASSERT_TRUE(flat.ok()) << flat.error.message;
  // Plain numbers of one width share a flat list and are not counted as items one by one; the
  // extra one is the last 1 after the repeated part.
  EXPECT_EQ(flat.document->attributes.at(0).value.numberCount(), static_cast<std::size_t>(n) + 1);
}

TEST(VdxBadInput, EveryPrefixOfAValidSceneIsCleanlyRefusedOrValid) {
  // Cutting a file anywhere must never read past the cut; inside a block it
  // must fail, and the error offset must lie within the bytes given.
  const std::string scene = vdxtest::cubeScene();
  const std::size_t rootOpen = scene.find("group \"Untitled 1\"");
  for (std::size_t n = 0; n < scene.size(); ++n) {
    const std::string cut = scene.substr(0, n);
    const ParseResult result = parse(cut);
    // The text searched for is 18 bytes and " {" two more, so longer prefixes have the root group
    // open. Shorter ones may be valid, as the empty one is. The loop ends before the full size, so
    // the longest cut lacks just the last byte and must still fail.
    if (n > rootOpen + 20) {
      EXPECT_FALSE(result.ok()) << "prefix of " << n << " bytes";
    }
    if (!result.ok()) {
      // Equal to n is allowed, since a fault at the end of the input lies just past the last byte.
      EXPECT_LE(result.error.offset, n);
      EXPECT_FALSE(result.error.message.empty());
    }
  }
}

TEST(VdxBadInput, UnreadableFiles) {
  const ParseResult missing = parseFile("/nonexistent-folder/scene.vdx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error.offset, 0u);
  EXPECT_NE(missing.error.message.find("cannot open the file: No such file or directory"),
            std::string::npos);

  const ParseResult folder = parseFile(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error.message, "cannot open the file: is a folder");
  // A device that never ends and a pipe nobody writes are refused at once.
  EXPECT_EQ(parseFile("/dev/zero").error.message, "cannot open the file: not a regular file");
  // The process id keeps test runs going on at the same time from using one path; mkfifo fails on
  // a path that exists.
  const std::string fifo =
      (std::filesystem::temp_directory_path() / ("vdx_reader_fifo_" + std::to_string(::getpid())))
          .string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a pipe for reading waits for a writer, so a reader that tried it would hang
  // here instead of failing.
  EXPECT_EQ(parseFile(fifo).error.message, "cannot open the file: not a regular file");
  std::filesystem::remove(fifo);
}

TEST(VdxBadInput, FileIsReadWhole) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vdx_reader_" + std::to_string(::getpid()) + ".vdx"))
                               .string();
  std::string scene = vdxtest::cubeScene();
  // Beyond one read chunk, so the file is read in several pieces.
  scene += repeated("id 1\n", 30000);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(scene.data(), 1, scene.size(), f);
  // Closing flushes what stdio still buffers; parsing earlier could see a shorter file.
  std::fclose(f);
  const ParseResult result = parseFile(path);
  // Removed before the assertions, so that a failing one leaves no file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(result.ok()) << result.error.message;
  // The ids come from the appended tail and the 12 triangles from the cube before it, so a piece
  // lost at either end shows.
  EXPECT_EQ(result.document->childrenOf(Kind::Id).size(), 30000u);
  EXPECT_EQ(count(*result.document).triangles, 12u);
}

} // namespace

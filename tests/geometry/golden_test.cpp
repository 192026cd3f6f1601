// The typical Export: a document holding one textured cube (a UVW tag, a
// standard material with a bitmap in its colour channel) written through the
// Export command, compared byte for byte with the stored scene file.
//
// The document's folder is a temporary one; it stands as @FOLDER@ in the
// stored file. Run with GEOMETRY_UPDATE_GOLDEN=1 to write the stored file
// anew from the current output (and then read the change before committing).
#include "files.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

using namespace geomtest;

namespace {

const char *const kGolden = GEOMETRY_GOLDEN_DIR "/textured_cube.vdx";

using testsupport::readFile;

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The bytes as lines of printable text: bytes outside 0x20..0x7e (the line
// feed aside) as \xNN.
std::vector<std::string> printableLines(const std::string &bytes) {
  std::vector<std::string> lines(1);
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c >= 0x20 && c < 0x7f && c != '\\') {
      lines.back() += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      lines.back() += hex;
    }
  }
  return lines;
}

// The first differing line with three lines of context on either side.
std::string lineDiff(const std::string &expected, const std::string &actual) {
  const auto want = printableLines(expected);
  const auto got = printableLines(actual);
  std::size_t first = 0;
  while (first < want.size() && first < got.size() && want[first] == got[first])
    ++first;
  std::ostringstream out;
  out << "first difference at line " << first + 1 << " (expected " << expected.size()
      << " bytes, got " << actual.size() << ")\n";
  const std::size_t from = first > 3 ? first - 3 : 0;
  for (std::size_t i = from; i < first; ++i)
    out << "  " << want[i] << "\n";
  for (std::size_t i = first; i < want.size() && i < first + 4; ++i)
    out << "- " << want[i] << "\n";
  for (std::size_t i = first; i < got.size() && i < first + 4; ++i)
    out << "+ " << got[i] << "\n";
  return out.str();
}

// Eight points of a cube of edge 100 around the origin, six quadrangles
// facing outwards, and one UVW square per face.
MemObject &cube(memhost::MemDocument &doc) {
  MemObject &cube = doc.addObject(hostapi::kObjectPolygon, "Cube");
  cube.setPosition({0, 50, 0});
  cube.setPoints({{-50, -50, -50},
                  {-50, 50, -50},
                  {50, -50, -50},
                  {50, 50, -50},
                  {50, -50, 50},
                  {50, 50, 50},
                  {-50, -50, 50},
                  {-50, 50, 50}});
  cube.setPolygons(
      {{0, 1, 3, 2}, {2, 3, 5, 4}, {4, 5, 7, 6}, {6, 7, 1, 0}, {1, 7, 5, 3}, {6, 0, 2, 4}});
  const memhost::UVWCorners32 square{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
  cube.addTag(hostapi::kTagUVW, "UVW").setUVW(std::vector<memhost::UVWCorners32>(6, square));
  return cube;
}

TEST_F(GeometryTest, TypicalExportOfATexturedCube) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("geometry_golden_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "tex");
  std::ofstream(folder / "tex" / "cube.png") << "png";

  doc.setFileName("cube.c4d").setFolder(folder.string());
  MemObject &object = cube(doc);
  MemMaterial &material = standard("Cube material", {0.8, 0.8, 0.8});
  MemShader &bitmap = material.addShader(hostapi::kShaderBitmap, "Bitmap");
  bitmap.setFilename(hostapi::kShaderColorValue, "/Users/artist/textures/cube.png");
  material.setLink(hostapi::kMatColorShader, &bitmap);
  textureTag(object, material);

  const std::string path = (folder / "cube.vdx").string();
  host.answerSave(path);
  ASSERT_TRUE(exporter.runExport(&doc));
  std::string actual = readFile(path);
  replaceAll(actual, folder.string(), "@FOLDER@");
  std::filesystem::remove_all(folder);

  EXPECT_FALSE(exporter.report.failed) << exporter.report.failure;
  EXPECT_EQ(exporter.report.meshes, 1);
  EXPECT_EQ(exporter.report.triangles, 12);
  EXPECT_EQ(exporter.report.materials, 1);
  EXPECT_EQ(exporter.report.textures, 1);
  EXPECT_TRUE(exporter.report.warnings.empty());

  if (std::getenv("GEOMETRY_UPDATE_GOLDEN")) {
    std::ofstream(kGolden, std::ios::binary) << actual;
    GTEST_SKIP() << "wrote " << kGolden;
  }
  const std::string expected = readFile(kGolden);
  ASSERT_FALSE(expected.empty()) << "no stored scene file at " << kGolden;
  EXPECT_TRUE(actual == expected) << lineDiff(expected, actual);
}

} // namespace

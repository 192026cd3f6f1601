// The host program's --preview: a picture beside the scene an Export wrote.
#include "files.h"
#include "image_io.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace rendertest;

namespace {

// Starts the host program through the shell, exports a document and checks the preview picture
// written beside the scene. runHost sends the program's two outputs to out.txt and err.txt in the
// test's temporary folder and returns its exit status, or -1 if it did not exit normally. Each run
// overwrites both files, so a test must read them before its next run. Pictures are read back and
// judged by size and a few colours, and refused calls by status, exact message and the files that
// must not exist. Arguments pass through the shell, so callers put paths in single quotes.
int runHost(const std::string &arguments, const testsupport::TempDir &dir) {
  const std::string command = std::string("'") + C4DHOST_RUN_PATH + "' " + arguments + " >'" +
                              (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() +
                              "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HostPreview, ExportWritesAPictureOfTheScene) {
  testsupport::TempDir dir;
  // Without its suffix the dialog adds it; the preview follows.
  const std::string scene = (dir / "tree").string(), png = (dir / "tree.png").string();
  ASSERT_EQ(runHost(std::string("'") + EXAMPLES_DIR + "/tree.json' --command Export --output '" +
                        scene + "' --preview '" + png + "'",
                    dir),
            0)
      << testsupport::readFile(dir / "err.txt");
  // The message names the picture's path exactly as it was passed.
  EXPECT_NE(testsupport::readFile(dir / "out.txt").find("Preview written to \"" + png + "\".\n"),
            std::string::npos);
  kel::vdx::render::Texture picture;
  std::string error;
  ASSERT_TRUE(kel::vdx::render::readImage(png, picture, error)) << error;
  // No size was asked for, so these are the default dimensions, and the pixel index below relies
  // on them.
  EXPECT_EQ(picture.width, 960);
  EXPECT_EQ(picture.height, 540);
  // The tree's red cube stands in the middle of the framing view.
  const std::uint8_t *centre = picture.rgb.data() + (270 * 960 + 480) * 3;
  // Row 270, column 480 is pixel 259680, which starts at byte 779040 with three bytes a pixel. Red
  // must be more than twice green, so a grey or black pixel fails whatever its brightness.
  EXPECT_GT(centre[0], 2 * centre[1]);
}

TEST(HostPreview, OnlyAnExportToAFileHasAScene) {
  testsupport::TempDir dir;
  const std::string doc = std::string("'") + EXAMPLES_DIR + "/tree.json'";
  const std::string png = (dir / "p.png").string();
  // With - the scene goes to standard output, which leaves no file to render. This counts as a
  // usage error, hence status 2.
  EXPECT_EQ(runHost(doc + " --command Export --output - --preview '" + png + "'", dir), 2);
  EXPECT_EQ(testsupport::readFile(dir / "err.txt"),
            "c4dhost_run: --preview needs --output with a file to render\n");
  EXPECT_FALSE(std::filesystem::exists(png));
}

// The picture never takes the place of the document or the scene it shows.
TEST(HostPreview, NeverReplacesTheDocumentOrTheScene) {
  testsupport::TempDir dir;
  // Works on a copy, so that a failure of this test could damage only the temporary folder and not
  // the example itself.
  const std::string doc = testsupport::writeFile(
      dir / "doc.json", testsupport::readFile(std::string(EXAMPLES_DIR) + "/tree.json"));
  const std::string scene = (dir / "doc.vdx").string();
  // Picture names that lead to the document and to the scene.
  std::filesystem::create_symlink("doc.json", dir / "doc.png");
  // The link's target does not exist yet; it appears once a case has exported the scene. Both
  // targets are relative and so resolve within the temporary folder.
  std::filesystem::create_symlink("doc.vdx", dir / "scene.png");
  // The order matters: the document cases expect that no scene exists, and the scene cases leave
  // one behind, so the document cases must come first. Each kind is tried by its own name and
  // through a link, which a plain comparison of path text would not catch.
  const struct {
    std::string preview;
    std::string what;
  } cases[] = {{doc, "the input document"},
               {(dir / "doc.png").string(), "the input document"},
               {scene, "the scene just exported"},
               {(dir / "scene.png").string(), "the scene just exported"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runHost("'" + doc + "' --command Export --output '" + scene + "' --preview '" +
                          c.preview + "'",
                      dir),
              1);
    // The document is known before the Export runs: nothing is exported.
    const bool document = c.what == "the input document";
    EXPECT_EQ(testsupport::readFile(dir / "err.txt"),
              "c4dhost_run: --preview: cannot write " + c.preview + ": is " + c.what +
                  (document ? "; nothing exported" : "") + "\n");
    // The document must still match the example byte for byte in every case, whether or not the
    // Export ran.
    EXPECT_EQ(testsupport::readFile(doc),
              testsupport::readFile(std::string(EXAMPLES_DIR) + "/tree.json"));
    // In the scene cases the Export has succeeded before the preview is refused, so the file must
    // still start with scene text and not with picture data. Searching backwards from position 0
    // can match only at the start.
    if (document)
      EXPECT_FALSE(std::filesystem::exists(scene));
    else
      EXPECT_EQ(testsupport::readFile(scene).rfind("//---zentho:dal:7---\n", 0), 0u);
  }
}

// A model's TGA texture is decoded: the duck is yellow, not the grey of a
// material without its texture.
TEST(HostPreview, ATgaTextureIsShown) {
  const std::string duck = "/usr/share/assimp/models/Collada/duck.dae";
  // The model comes from a system package, so its absence skips the test instead of failing it.
  if (!std::filesystem::exists(duck))
    GTEST_SKIP() << duck << " is missing (Debian's assimp-testmodels)";
  testsupport::TempDir dir;
  const std::string png = (dir / "duck.png").string();
  ASSERT_EQ(runHost("'" + duck + "' --command Export --output '" + (dir / "duck.vdx").string() +
                        "' --no-progress --preview '" + png + "'",
                    dir),
            0)
      << testsupport::readFile(dir / "err.txt");
  // Progress is switched off, so an empty error output means that the export and the preview
  // reported nothing.
  EXPECT_EQ(testsupport::readFile(dir / "err.txt"), "");
  kel::vdx::render::Texture picture;
  std::string error;
  ASSERT_TRUE(kel::vdx::render::readImage(png, picture, error)) << error;
  std::size_t yellow = 0;
  // Counts pixels with strong red and green but little blue. A grey pixel has equal channels and
  // cannot have green above 100 and blue below 60 at once.
  for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
    if (picture.rgb[i] > 120 && picture.rgb[i + 1] > 100 && picture.rgb[i + 2] < 60)
      ++yellow;
  // Size divided by 3 is the number of pixels, and a fiftieth of that is 2 percent: at the default
  // 960x540, more than 10368 of 518400 pixels.
  EXPECT_GT(yellow, picture.rgb.size() / 3 / 50);
}

// --preview-view and --preview-size choose the picture's view and size;
// values they do not take are refused before anything is exported.
TEST(HostPreview, ViewAndSizeAreChosen) {
  testsupport::TempDir dir;
  const std::string doc = std::string("'") + EXAMPLES_DIR + "/tree.json'";
  const std::string scene = (dir / "tree.vdx").string(), png = (dir / "tree.png").string();
  ASSERT_EQ(runHost(doc + " --command Export --output '" + scene + "' --preview '" + png +
                        "' --preview-view top --preview-size 64x32",
                    dir),
            0)
      << testsupport::readFile(dir / "err.txt");
  kel::vdx::render::Texture picture;
  std::string error;
  ASSERT_TRUE(kel::vdx::render::readImage(png, picture, error)) << error;
  // Both numbers differ from the default and from each other, so an ignored option or swapped
  // sides would show.
  EXPECT_EQ(picture.width, 64);
  EXPECT_EQ(picture.height, 32);

  // Each args text starts with a space because it is appended straight after a closing quote. The
  // size limit is on the product: 100000 times 100000 is 10000000000, above 16384 times 16384,
  // which is 268435456. The last row has a view but no --preview to apply it to.
  const struct {
    std::string args;
    std::string err;
  } refused[] = {
      {" --preview p.png --preview-view sideways",
       "c4dhost_run: --preview-view needs camera, persp, front, back, left, right, side, top or "
       "bottom, not \"sideways\"\n"},
      {" --preview p.png --preview-size 64",
       "c4dhost_run: --preview-size needs WIDTHxHEIGHT in pixels, not '64'\n"},
      {" --preview p.png --preview-size 100000x100000",
       "c4dhost_run: --preview-size '100000x100000' is 10000000000 pixels, more than the largest "
       "picture of 268435456 (16384x16384)\n"},
      {" --preview-view top", "c4dhost_run: --preview-view and --preview-size go with --preview\n"},
  };
  // A picture format it does not write fails the preview after the Export.
  EXPECT_EQ(runHost(doc + " --command Export --output '" + scene + "' --preview '" +
                        (dir / "p.gif").string() + "'",
                    dir),
            1);
  EXPECT_EQ(testsupport::readFile(dir / "err.txt"),
            "c4dhost_run: --preview: cannot write " + (dir / "p.gif").string() +
                ": pictures are written as PNG (.png) or JPEG (.jpg, .jpeg), not as .gif\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "p.gif"));
  // These runs export to a new name because tree.vdx already exists from the runs above; only a
  // fresh path can show that nothing was exported. Status 2 marks a refused command line, against
  // 1 for the picture format that failed after the Export.
  for (const auto &c : refused) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(
        runHost(doc + " --command Export --output '" + (dir / "again.vdx").string() + "'" + c.args,
                dir),
        2);
    EXPECT_EQ(testsupport::readFile(dir / "err.txt"), c.err);
    EXPECT_FALSE(std::filesystem::exists(dir / "again.vdx"));
  }
}

} // namespace

// vdx render on the command line: the picture written to a file or to
// standard output, and a clear line for each failure.
#include "files.h"
#include "image_io.h"
#include "render_tool.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace rendertest;

namespace {

// What one call of the renderer left behind. The tests expect status 0 for a written picture, 1
// when the scene or the output fails and 2 when the arguments are wrong.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Calls the renderer in this process with string streams in place of the standard ones, so a test
// can compare both outputs byte for byte. The input matters to a test that passes "-" as the
// scene.
ToolRun run(const std::vector<std::string> &args, const std::string &input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = kel::vdx::render::runRender(args, in, out, err);
  return {status, out.str(), err.str()};
}

// A square of two triangles around the origin, facing a camera ten units up the z axis. lastIndex
// is the sixth triangle index: 3 closes the square, while a value above 3 points past the four
// vertices.
std::string quadScene(std::int32_t lastIndex = 3) {
  SceneText scene;
  scene.camera("cam", {0, 0, 10}, {0, 0, -1});
  scene.mesh("quad", {-10, -10, 0, 10, -10, 0, 10, 10, 0, -10, 10, 0}, {0, 1, 2, 0, 2, lastIndex});
  scene.endObject({1, 0, 0});
  return scene.text();
}

TEST(RenderTool, WritesThePictureToAFileOrStandardOutput) {
  testsupport::TempDir dir;
  const std::string scenePath = testsupport::writeFile(dir / "quad.vdx", quadScene());
  const std::string png = (dir / "quad.png").string();
  const ToolRun toFile = run({scenePath, "-o", png, "--size", "32x16", "--stats"});
  // The checks below read the picture back, so a failed run has to end the test here.
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.err, "");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the figures after it open.
  EXPECT_EQ(toFile.out.rfind("triangles 2\ncurve segments 0\nview camera \"cam\"\n", 0), 0u)
      << toFile.out;
  kel::vdx::render::Texture written;
  std::string error;
  ASSERT_TRUE(kel::vdx::render::readImage(png, written, error)) << error;
  EXPECT_EQ(written.width, 32);
  EXPECT_EQ(written.height, 16);
  // Three bytes per pixel, row by row: column 16 of row 8 is pixel 272, whose red byte is at 816.
  // A threshold leaves room for shading.
  EXPECT_GT(written.rgb[(8 * 32 + 16) * 3], 150); // red in the centre

  // From standard input to standard output; the figures go to standard error.
  const ToolRun piped = run({"-", "-o", "-", "--size", "32x16", "--stats"}, quadScene());
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Both routes must give the same bytes, so the figures may not mix with the picture and two
  // renders of one scene must not differ.
  EXPECT_EQ(piped.out, testsupport::readFile(png));
  EXPECT_EQ(piped.err.rfind("triangles 2\n", 0), 0u) << piped.err;
}

// An animated camera's keys say only how it moves from where it starts, so
// the picture is taken from the persp view, with a note.
TEST(RenderTool, AnimatedCameraWithoutPlacementGivesThePerspView) {
  SceneText scene;
  kelScene_api &api = scene.api();
  // The camera gets an animation but no position or direction, unlike the one in quadScene.
  api.beginCamera("dolly");
  api.beginAnimation("fbx_animation", "x");
  api.endAnimation();
  api.endCamera();
  scene.mesh("quad", {-10, -10, 0, 10, -10, 0, 10, 10, 0, -10, 10, 0}, {0, 1, 2, 0, 2, 3});
  scene.endObject({1, 0, 0});
  const ToolRun r = run({"-", "-o", "-", "--size", "32x16", "--stats"}, scene.text());
  ASSERT_EQ(r.status, 0) << r.err;
  // The note is no failure: the status stays 0 and the figures follow it. They share this stream
  // because the picture takes standard output.
  EXPECT_EQ(r.err.rfind("vdx render: camera \"dolly\" is animated and has no fixed placement; the "
                        "persp view is shown\ntriangles 2\ncurve segments 0\nview the persp view\n",
                        0),
            0u)
      << r.err;
}

TEST(RenderTool, FailuresSayWhatIsWrongAndWriteNothing) {
  testsupport::TempDir dir;
  const std::string png = (dir / "out.png").string();
  const std::string badIndex = quadScene(7);
  // The message names a byte offset, so it is looked up in the generated text instead of being
  // fixed here.
  const std::size_t geometry = badIndex.find("geometry \"triangles\"");
  // Offsets in the expected messages count bytes, not lines: the unclosed group is 12 bytes long
  // with its newline, so its end is reported at 12. Elements count from zero, which makes the
  // sixth index element 5.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  } cases[] = {
      {"a scene that does not parse",
       {"-", "-o", png},
       "group \"g\" {\n",
       1,
       "<stdin>:12: the group opened at offset 0 is not closed: expected '}', found the end of "
       "the file\n"},
      {"a triangle index outside the mesh",
       {"-", "-o", png},
       badIndex,
       1,
       "<stdin>:" + std::to_string(geometry) +
           ": mesh \"quad\": triangle index 7 at element 5 is outside its 4 vertices\n"},
      {"a camera that does not exist",
       {"-", "-o", png, "--camera", "nope"},
       quadScene(),
       1,
       "vdx render: the scene has no camera named \"nope\" (it has \"cam\")\n"},
      {"an output that cannot be written",
       {"-", "-o", "/nonexistent-folder/out.png"},
       quadScene(),
       1,
       "vdx render: cannot write /nonexistent-folder/out.png: No such file or directory\n"},
      {"a missing output", {"-"}, quadScene(), 2, ""},
      {"a size of no pixels",
       {"-", "-o", png, "--size", "0x10"},
       quadScene(),
       2,
       "vdx render: --size needs WIDTHxHEIGHT in pixels, not '0x10'\n"},
      {"an unknown view",
       {"-", "-o", png, "--view", "sideways"},
       quadScene(),
       2,
       "vdx render: --view needs camera, persp, front, back, left, right, side, top or bottom, "
       "not 'sideways'\n"},
      {"a size too large",
       {"-", "-o", png, "--size", "20000x20000"},
       quadScene(),
       2,
       "vdx render: --size '20000x20000' is 400000000 pixels, more than the largest picture of "
       "268435456 (16384x16384)\n"},
      {"a picture format it does not write",
       {"-", "-o", (dir / "out.tif").string()},
       quadScene(),
       2,
       "vdx render: cannot write " + (dir / "out.tif").string() +
           ": pictures are written as PNG (.png) or JPEG (.jpg, .jpeg), not as .tif\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    // An empty expected text stands for the usage message, which is only searched for its first
    // words.
    if (!c.err.empty())
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_NE(r.err.find("usage: vdx render"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The cases share this path, so a file left by one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(png));
  }
}

// A failed write leaves what was at the output as it was: a device stays a
// device, an earlier picture survives a full disk, the scene read is never
// replaced by its picture.
TEST(RenderTool, AFailedOutputKeepsWhatWasThere) {
  testsupport::TempDir dir;
  const std::string scenePath = testsupport::writeFile(dir / "quad.vdx", quadScene());
  const std::string scene = testsupport::readFile(scenePath);
  struct stat before {};
  // Writes to this device fail with ENOSPC, which gives a full disk without any setup.
  ASSERT_EQ(::stat("/dev/full", &before), 0);
  ToolRun r = run({scenePath, "-o", "/dev/full", "--size", "32x16"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vdx render: cannot write /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n");
  struct stat after {};
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // A tool that renamed a finished file over its output would leave a regular file here; the type
  // and the device number together show that the same device is still in place.
  EXPECT_EQ(after.st_rdev, before.st_rdev);

  // Names a picture may have that lead to the scene.
  std::filesystem::create_symlink("quad.vdx", dir / "link.png");
  // A hard link has a path of its own and no target to follow, so comparing resolved paths would
  // not reveal that it is the scene.
  std::filesystem::create_hard_link(scenePath, dir / "hard.png");
  for (const std::string &spelling : {(dir / "link.png").string(), (dir / "hard.png").string()}) {
    r = run({spelling, "-o", spelling, "--size", "32x16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vdx render: cannot write " + spelling + ": is the scene being rendered\n");
    // Read through the original name: both links lead to the same contents, so a write through
    // either would show here.
    EXPECT_EQ(testsupport::readFile(scenePath), scene);
  }

  const std::string disk = (dir / "disk").string();
  std::filesystem::create_directory(disk);
  // Without the right to mount, the test is reported as skipped, though the checks above have
  // already run.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root (mount: " << std::strerror(errno) << ")";
  // The earlier picture fills the disk.
  const std::string picture(16 << 10, 'p');
  // 16 << 10 is 16384 bytes, exactly the size given to the mount, so no room is left for a second
  // picture.
  const std::string earlier = testsupport::writeFile(disk + "/quad.png", picture);
  r = run({scenePath, "-o", earlier, "--size", "32x16"});
  // The checks from here on must not end the test early, or the small disk would stay mounted.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vdx render: cannot write " + earlier + ": " +
                       std::string(std::strerror(ENOSPC)) + "\n");
  // Emptying the old file before writing the new one would free the space but lose this picture.
  EXPECT_EQ(testsupport::readFile(earlier), picture);
  // No partly written file may stay beside the earlier picture.
  EXPECT_EQ(testsupport::listing(disk), std::set<std::string>{"quad.png"});
  ::umount2(disk.c_str(), MNT_DETACH);
}

// The output's extension names the picture's format: .jpg and .jpeg give a
// JPEG picture, in any case.
TEST(RenderTool, AJpegNameGivesAJpegPicture) {
  testsupport::TempDir dir;
  const std::string scenePath = testsupport::writeFile(dir / "quad.vdx", quadScene());
  // The second name covers both the longer extension and capital letters.
  for (const char *name : {"quad.jpg", "QUAD.JPEG"}) {
    SCOPED_TRACE(name);
    const std::string picture = (dir / name).string();
    const ToolRun r = run({scenePath, "-o", picture, "--size", "32x16"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = testsupport::readFile(picture);
    // These three bytes open a JPEG stream, so a PNG under a .jpg name would fail here even if the
    // reader accepted it.
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    kel::vdx::render::Texture read;
    std::string error;
    ASSERT_TRUE(kel::vdx::render::readImage(picture, read, error)) << error;
    EXPECT_EQ(read.width, 32);
    // JPEG is lossy, so the red is held to a lower bound and not to an exact value.
    EXPECT_GT(read.rgb[(8 * 32 + 16) * 3], 150); // red in the centre
  }
}

} // namespace

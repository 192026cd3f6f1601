// --frames and --frame through the host program: each frame's file holds
// the document as the host evaluates it at that frame (transforms, points,
// visibility), byte for byte what an Export of a document holding those
// values writes; names, skipping, failures, Ctrl-C and the command line.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace plugintest;

namespace {

// Ten frames a second. Popup (first in the walk, hidden until 0.5 s) and
// Mover carry two different materials both named "Red", so that which of
// them gets "Red" and which "Red #1" depends on what is visible.
const std::string kMaterials = R"(
  "materials": [
    { "type": "standard", "name": "Red", "channels": { "color": true }, "params": { "color": [1, 0, 0] } },
    { "type": "standard", "name": "Red", "channels": { "color": true }, "params": { "color": [0, 1, 0] } }
  ],)";

// A fragment without braces, spliced into an object of either document. Sharing it keeps the
// animated and the still meshes identical, so that only the animated values can make their exports
// differ.
const std::string kTriangle =
    R"("points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]])";

// Key times are in seconds, so at 10 frames a second the keys at 0 and 1 lie ten frames apart. The
// camera's 50 units then give 5 a frame, Mover's 20 give 2, and the 10 units of Blob's third point
// give 1. Popup's visibility value 1 hides it and 0 shows it.
std::string shotDocument() {
  return R"({ "version": 1, "name": "shot.c4d", "fps": 10,)" + kMaterials + R"(
  "objects": [
    { "type": "camera", "name": "Cam", "position": [0, 0, -100],
      "tracks": [{ "name": "Position . Z", "desc": ["position", "z"], "keys": [[0, -100], [1, -50]] }] },
    { "type": "polygon", "name": "Popup", )" +
         kTriangle + R"(,
      "tags": [{ "type": "texture", "material": "/materials/0" }],
      "tracks": [{ "name": "Shown", "desc": ["render_visibility"], "keys": [[0, 1], [0.5, 0]] }] },
    { "type": "polygon", "name": "Mover", )" +
         kTriangle + R"(,
      "tags": [{ "type": "texture", "material": "/materials/1" }],
      "tracks": [{ "name": "Position . X", "desc": ["position", "x"], "keys": [[0, 0], [1, 20]] }] },
    { "type": "polygon", "name": "Blob", "points": [[0, 0, 0], [10, 0, 0], [0, 10, 0]], "polygons": [[0, 1, 2]],
      "point_samples": [
        { "time": 0, "points": [[0, 0, 0], [10, 0, 0], [0, 10, 0]] },
        { "time": 1, "points": [[0, 0, 0], [10, 0, 0], [0, 20, 0]] } ] }
  ] })";
}

// The same document without animation, holding by hand the values of frame
// f: the camera at z = -100 + 5 f, Mover at x = 2 f, Blob's third point at
// y = 10 + f, Popup shown from frame 5 on.
std::string stillDocument(int f) {
  // The sense is that of the render_visibility track: 1 is hidden and 0 is shown. Frame 5 is the
  // 0.5 s key, so the switch falls on that frame itself.
  const std::string shown = f >= 5 ? "0" : "1";
  return R"({ "version": 1, "name": "shot.c4d",)" + kMaterials + R"(
  "objects": [
    { "type": "camera", "name": "Cam", "position": [0, 0, )" +
         std::to_string(-100 + 5 * f) + R"(] },
    { "type": "polygon", "name": "Popup", )" +
         kTriangle + R"(,
      "tags": [{ "type": "texture", "material": "/materials/0" }],
      "params": { "render_visibility": )" +
         shown + R"( } },
    { "type": "polygon", "name": "Mover", "position": [)" +
         std::to_string(2 * f) + R"(, 0, 0], )" + kTriangle + R"(,
      "tags": [{ "type": "texture", "material": "/materials/1" }] },
    { "type": "polygon", "name": "Blob", "points": [[0, 0, 0], [10, 0, 0], [0, )" +
         std::to_string(10 + f) + R"(, 0]], "polygons": [[0, 1, 2]] }
  ] })";
}

// The four-digit padding matches what "####" and "%04d" give in the output patterns below, so a
// test can name a frame's file without reading the console.
std::string frameFile(const TempDir &dir, int f) {
  char name[32];
  std::snprintf(name, sizeof name, "shot.%04d.vdx", f);
  return (dir / name).string();
}

// Each test gets its own folder with a fresh shot.json, so no frame file of one test can be taken
// for an existing one in another.
class Frames : public ::testing::Test {
protected:
  void SetUp() override { doc = writeFile(dir / "shot.json", shotDocument()); }
  // Runs an Export of the shot document with the test's own options after it; env holds extra
  // environment settings as NAME=value.
  HostRun frames(const std::vector<std::string> &more, const std::vector<std::string> &env = {}) {
    std::vector<std::string> args = {"--command", "Export", doc};
    args.insert(args.end(), more.begin(), more.end());
    return runHost(args, env);
  }
  TempDir dir;
  std::string doc;
};

TEST_F(Frames, EachFrameIsTheDocumentAsTheHostHoldsItAtThatFrame) {
  // Step 3 from frame 0 reaches 9 exactly, so the last frame of the range is among the four
  // written.
  const HostRun run = frames({"--frames", "0-9:3", "--output", (dir / "shot.####.vdx").string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "frame 0: written \"" + frameFile(dir, 0) +
                         "\"\n"
                         "frame 3: written \"" +
                         frameFile(dir, 3) +
                         "\"\n"
                         "frame 6: written \"" +
                         frameFile(dir, 6) +
                         "\"\n"
                         "frame 9: written \"" +
                         frameFile(dir, 9) +
                         "\"\n"
                         "Trevask Export of frames 0 to 9 by 3: 4 written, 0 skipped, 0 failed.\n");
  for (int f : {0, 3, 6, 9}) {
    SCOPED_TRACE("frame " + std::to_string(f));
    // The still document and its scene are overwritten on each pass. Both documents carry the name
    // "shot.c4d", which names the root group, so the file name still.json does not show up in the
    // bytes compared.
    const std::string still = writeFile(dir / "still.json", stillDocument(f));
    const std::string expected = (dir / "still.vdx").string();
    ASSERT_EQ(runHost({"--command", "Export", still, "--output", expected}).exit, 0);
    const std::string bytes = readFile(frameFile(dir, f));
    EXPECT_EQ(bytes, readFile(expected));
    // A still: no animation blocks, the camera placed by its transform.
    EXPECT_EQ(bytes.find("fbx_animation"), std::string::npos);
    // Besides equalling the still, the bytes are checked against numbers worked out here, in case
    // both exports were wrong in the same way. The last row of the matrix is the translation:
    // Mover at frame 3 has x = 6.
    EXPECT_NE(bytes.find("transform 1 0 0 0 0 1 0 0 0 0 1 0 " + std::to_string(2 * f) + " 0 0 1\n"),
              std::string::npos);
    // The camera's z changes sign in the scene. At frame 3 the document holds -100 + 15 = -85 and
    // the matrix holds 85, with -1 on the third diagonal place.
    EXPECT_NE(bytes.find("transform 1 0 0 0 0 1 0 0 0 0 -1 0 0 0 " + std::to_string(100 - 5 * f) +
                         " 1\n"),
              std::string::npos);
    // Of the frames exported, 0 and 3 must lack Popup, and 6 and 9 must have it.
    EXPECT_EQ(bytes.find("object \"Popup\"") != std::string::npos, f >= 5);
  }
}

TEST_F(Frames, AFrameDoesNotDependOnTheFramesExportedBeforeIt) {
  // Frame 6 after frame 0 (where Mover alone met "Red") and frame 6 alone.
  ASSERT_EQ(frames({"--frames", "0-6:6", "--output", (dir / "shot.%04d.vdx").string()}).exit, 0);
  // At frame 6 Popup is visible and comes first in the walk, so it takes "Red" and Mover's
  // material becomes "Red #1". Had the names given at frame 0 been carried over, Mover would have
  // kept "Red" and the bytes would differ from those of the frame exported alone.
  const std::string inRun = readFile(frameFile(dir, 6));
  const std::string alone = (dir / "alone.vdx").string();
  ASSERT_EQ(frames({"--frame", "6", "--output", alone}).exit, 0);
  EXPECT_EQ(inRun, readFile(alone));
  EXPECT_NE(inRun.find("material \"Red #1\""), std::string::npos);
}

// Without --frame or --frames the animation goes into the file as blocks instead of being
// evaluated into a still. Popup is left out because it is hidden at the start time.
TEST_F(Frames, TheSingleExportStillReadsTheStartTimeWithItsTracks) {
  const std::string out = (dir / "plain.vdx").string();
  ASSERT_EQ(frames({"--output", out}).exit, 0);
  const std::string bytes = readFile(out);
  EXPECT_NE(bytes.find("fbx_animation"), std::string::npos);
  EXPECT_EQ(bytes.find("object \"Popup\""), std::string::npos);
}

TEST_F(Frames, SkipExistingLeavesWrittenFramesAndAFailedFrameFailsTheRun) {
  writeFile(frameFile(dir, 1), "kept");
  // A folder standing at the frame's path makes the write fail. It is not taken for an existing
  // frame either: frame 2 has to be reported as failed, not as skipped.
  std::filesystem::create_directory(frameFile(dir, 2)); // frame 2 cannot be written
  const HostRun run =
      frames({"--frames", "0-3", "--skip-existing", "--output", (dir / "shot.####").string()});
  // One failed frame is enough for status 1, yet the run goes on: frame 3 comes after the failure
  // and must still be written. The pattern has no suffix here, and the files still end in .vdx.
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(readFile(frameFile(dir, 1)), "kept");
  EXPECT_NE(readFile(frameFile(dir, 0)).find("group \"shot\""), std::string::npos);
  EXPECT_NE(readFile(frameFile(dir, 3)).find("group \"shot\""), std::string::npos);
  EXPECT_NE(run.out.find("frame 1: skipped: \"" + frameFile(dir, 1) + "\" exists\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("frame 2: failed: "), std::string::npos);
  EXPECT_NE(run.err.find("c4dhost_run: Export: frame 2: "), std::string::npos);
  EXPECT_NE(run.out.find("Trevask Export of frames 0 to 3: 2 written, 1 skipped, 1 failed "
                         "(frame 2).\n"),
            std::string::npos);
  // The retry writes what is missing, and nothing else fails.
  std::filesystem::remove(frameFile(dir, 2));
  const HostRun retry =
      frames({"--frames", "0-3", "--skip-existing", "--output", (dir / "shot.####").string()});
  EXPECT_EQ(retry.exit, 0) << retry.out;
  // Frames 0, 1 and 3 are there from before, so frame 2 alone is exported. Status 0 shows that
  // skipped frames do not count as failures.
  EXPECT_NE(retry.out.find("3 skipped, 0 failed.\n"), std::string::npos);
}

TEST_F(Frames, ABreakStopsAfterTheFrameBeingWritten) {
  // The first frame asks the break test a few times: the signal comes
  // during frame 0, which is finished; frames 1 to 3 are not begun.
  const std::string whole = (dir / "whole.vdx").string();
  // Frame 0 from an undisturbed run is the reference: the interrupted run must leave the same
  // complete bytes, not a cut file.
  ASSERT_EQ(frames({"--frame", "0", "--output", whole}).exit, 0);
  // The statuses follow the shell's rule of 128 plus the signal number: 130 for SIGINT (2) and 143
  // for SIGTERM (15).
  for (const auto &[raise, status, name] :
       {std::tuple{"INT@2", 130, "SIGINT"}, std::tuple{"TERM@2", 143, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    // A folder per signal, apart from the one with the document, so that the listing below holds
    // frame files only and the second signal does not find the first one's output.
    TempDir out;
    const HostRun run = frames({"--frames", "0-3", "--output", (out / "shot.####.vdx").string()},
                               {std::string("C4DHOST_RUN_RAISE=") + raise});
    EXPECT_EQ(run.exit, status) << run.out << run.err;
    EXPECT_EQ(out.files(), std::vector<std::string>{"shot.0000.vdx"});
    EXPECT_EQ(readFile(out / "shot.0000.vdx"), readFile(whole));
    EXPECT_NE(run.out.find(std::string("Trevask Export of frames 0 to 3: stopped by ") + name +
                           " after frame 0; 1 written, 0 skipped, 0 failed, 3 not written.\n"),
              std::string::npos)
        << run.out;
  }
}

TEST_F(Frames, NamesAndCommandLineErrors) {
  // The frame number's width and place.
  for (const auto &[pattern, frame, file] :
       {std::tuple{"a.####.vdx", "7", "a.0007.vdx"}, std::tuple{"b.%03d.vdx", "7", "b.007.vdx"},
        std::tuple{"c_%d", "12", "c_12.vdx"}, std::tuple{"d.##.vdx", "-3", "d.-3.vdx"},
        std::tuple{"fixed.vdx", "5", "fixed.vdx"}}) {
    // The number is padded to the width of the pattern, and a minus sign counts towards it: -3
    // fills "##" without a zero. A name with no place for the number is accepted for a single
    // frame, and "c_%d" gets the suffix added.
    SCOPED_TRACE(pattern);
    const HostRun run = frames({"--frame", frame, "--output", (dir / pattern).string()});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / file));
  }
  // A reversed range, a step of zero and trailing text share one message. For a range the name
  // must have exactly one place for the number, or the frames would overwrite each other or the
  // place would be ambiguous. Only a telling part of each message is compared.
  for (const auto &[args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--frames", "5-2", "--output", "x.#.vdx"}, "--frames needs FIRST-LAST"},
           {{"--frames", "1-3:0", "--output", "x.#.vdx"}, "--frames needs FIRST-LAST"},
           {{"--frames", "1-3x", "--output", "x.#.vdx"}, "--frames needs FIRST-LAST"},
           {{"--frame", "1.5", "--output", "x.vdx"}, "--frame needs a whole frame number"},
           {{"--frames", "1-3", "--output", "x.vdx"}, "needs the frame number in the name"},
           {{"--frames", "1-3", "--output", "x.#.%02d.vdx"}, "more than one place"},
           {{"--frames", "1-3", "--output", "-"}, "cannot hold them"},
           {{"--frames", "1-3"}, "needs --output"},
           {{"--skip-existing", "--output", "x.vdx"}, "--skip-existing needs --frames"},
       }) {
    SCOPED_TRACE(message);
    const HostRun run = frames(args);
    // Status 2 tells these refusals from a failed export, which ends with 1. The relative output
    // names would otherwise land in the working directory.
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  // The frame options are tied to Export, so an otherwise valid range and pattern are still
  // refused with Render.
  const HostRun render =
      runHost({"--command", "Render", doc, "--frames", "1-2", "--output", "x.#.vdx"});
  EXPECT_EQ(render.exit, 2);
  EXPECT_NE(render.err.find("go with the Export command"), std::string::npos);
}

} // namespace

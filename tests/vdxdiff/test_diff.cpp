// vdx diff on exports of small documents and their edits: each edit is found
// and described, and nothing else is; ignored attributes, tolerances, cut
// files and the command line.
#include "c4dloader.h"
#include "case_names.h"
#include "files.h"
#include "kelSceneapi_oo.h"
#include "memhost_json.h"
#include "memhost_reload.h"
#include "memory_writer.h"
#include "vdx_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using kel::vdx::DiffOptions;
using kel::vdx::DiffResult;
using kel::vdx::diffScenes;
using kel::vdx::Finding;

namespace {

// A document whose fields are the edits of the cases: a camera with an
// animation track, and a group holding a textured cube (with a child of its
// own) and a triangle.
struct Doc {
  // The string fields are pasted into the JSON text as they stand, with no quoting or escaping, so
  // each must be valid JSON at its place. This one is the x of the group's position.
  std::string groupX = "0";
  // The y of the third of the cube's four points. At 50 they form a 50 by 50 square; 60 pulls one
  // corner out and stretches the bounds to (50 60 0).
  std::string cornerY = "50";
  // A whole JSON array, brackets included.
  std::string color = "[1, 0, 0]";
  // Lands between quotes that json() supplies, so it must hold no quote or backslash of its own;
  // cubeName is pasted the same way.
  std::string texture = "/textures/wood.png";
  // Follows the last key inside the array, so it is either empty or begins with a comma, as in ",
  // [0.2, 0]".
  std::string lastKey = "";
  std::string cubeName = "Cube";
  // In radians: 0.8726646 is 50 degrees and 1.0471976 is 60, the numbers the findings show.
  std::string fov = "0.8726646259971648";
  // True puts the triangle after the cube among the group's children; false puts it after the
  // group at the top level. The triangle itself is the same text in both places.
  bool triInGroup = true;

  // The raw text stops right after the cube's closing brace. The first "]}" after it ends the
  // group's children and the group, the second ends the object list and the document, and the
  // triangle goes before one or the other.
  std::string json() const {
    const std::string tri = R"({"type": "polygon", "name": "Tri",
      "points": [[0,0,0],[10,0,0],[0,10,0]], "polygons": [[0,1,2]]})";
    return R"({"version": 1, "name": "stage.c4d", "start_time": 0,
  "materials": [{"type": "standard", "name": "Paint", "channels": {"color": true},
    "params": {"color": )" +
           color + R"(, "color_shader": "/materials/0/shaders/0"},
    "shaders": [{"type": "bitmap", "name": "Wood", "params": {"file": ")" +
           texture + R"("}}]}],
  "objects": [
    {"type": "camera", "name": "Cam", "position": [0, 150, -600],
     "params": {"fov": )" +
           fov + R"(},
     "tracks": [{"name": "Position . Z", "desc": ["position", "z"],
                 "keys": [[0, -600], [0.1, -300])" +
           lastKey + R"(]}]},
    {"type": "null", "name": "Group", "position": [)" +
           groupX + R"(, 0, 0], "children": [
      {"type": "polygon", "name": ")" +
           cubeName + R"(",
       "points": [[0,0,0],[50,0,0],[50,)" +
           cornerY + R"(,0],[0,50,0]], "polygons": [[0,1,2,3]],
       "tags": [{"type": "texture", "material": "Paint"}],
       "children": [{"type": "polygon", "name": "Leaf", "points": [[0,0,0],[1,0,0],[0,1,0]],
                     "polygons": [[0,1,2]]}]})" +
           (triInGroup ? ", " + tri : "") + "]}" + (triInGroup ? "" : ", " + tri) + "]}";
  }
};

// The exporter holds plain pointers to the document and the wrapper, so both must outlive the
// export. The wrapper is declared after the factory it refers to and is therefore destroyed before
// it.
std::string exportOf(const memhost::MemDocument &doc) {
  testsupport::MemoryFactory factory;
  Exporter exporter;
  // The exporter's member takes a pointer to a non-const document, hence the cast.
  exporter.document = const_cast<memhost::MemDocument *>(&doc);
  kel::kelSceneapi_oo wrapper(factory);
  exporter.wrapper = &wrapper;
  exporter.exportDocument(exporter.document);
  // Evaluated while the wrapper is still alive, so the result holds what was written by the end of
  // exportDocument and nothing a destructor might add.
  return factory.text();
}

std::string exportOf(const Doc &doc) {
  memhost::LoadResult loaded = memhost::loadDocumentString(doc.json(), {}, "stage.json");
  // A fatal ASSERT cannot be used in a function that returns a value. A document that does not
  // load marks the test failed and gives an empty text, and the caller carries on with that.
  if (!loaded) {
    ADD_FAILURE() << loaded.error;
    return {};
  }
  return exportOf(*loaded.document);
}

// One line per finding, for failure messages; the note appears in brackets only when there is one.
std::string listed(const std::vector<Finding> &findings) {
  std::string out;
  for (const Finding &f : findings)
    out += f.change + " " + f.kind + " " + f.path + " | " + f.item + " | " + f.a + " -> " + f.b +
           (f.note.empty() ? "" : " (" + f.note + ")") + "\n";
  return out;
}

// Fixed file names keep the expected text independent of paths on the machine.
std::string unified(const DiffResult &result) {
  std::ostringstream out;
  kel::vdx::printUnified(out, result, "a.vdx", "b.vdx");
  return out.str();
}

TEST(VdxDiff, TwoExportsOfOneDocumentAreTheSame) {
  const std::string a = exportOf(Doc{});
  // The document is built, loaded and exported a second time, so anything that varied from one
  // export to the next would show up here as a finding.
  const DiffResult result = diffScenes(a, exportOf(Doc{}));
  EXPECT_TRUE(result.same()) << listed(result.findings);
  // With no findings even the two file name lines are left out.
  EXPECT_EQ(unified(result), "");
}

// The edit is a plain function pointer, so the lambdas in the table can capture nothing.
struct EditCase {
  const char *name;
  void (*edit)(Doc &);
  // The one finding expected: change, kind, path, item, a, b.
  Finding expected;
};

// Each edit sets one field of a default Doc. The expected values fill the first six members of
// Finding by position, so their order must match that struct. Moved and renamed blocks go by their
// new path: the renamed cube is listed as stage/Group/Box, with the old name in a. The doubled
// Cube/Cube is the mesh object inside the group of the same name.
const EditCase kEdits[] = {
    {"an object moved to another parent",
     [](Doc &d) { d.triInGroup = false; },
     {"moved", "group", "stage/Tri", "", "stage/Group/Tri", "stage/Tri"}},
    {"a group moved",
     [](Doc &d) { d.groupX = "25"; },
     {"changed", "group", "stage/Group", "transform", "1 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1",
      "1 0 0 0  0 1 0 0  0 0 1 0  25 0 0 1"}},
    {"a point moved",
     [](Doc &d) { d.cornerY = "60"; },
     {"changed", "object", "stage/Group/Cube/Cube", "geometry \"triangles\" / \"vertices\" bounds",
      "(0 0 0) to (50 50 0)", "(0 0 0) to (50 60 0)"}},
    {"a material's colour",
     [](Doc &d) { d.color = "[0, 0.5, 1]"; },
     {"changed", "object", "stage/Group/Cube/Cube",
      "material \"Paint\" / surface \"kel_advanced\" / \"diffuse\"", "1 0 0", "0 0.5 1"}},
    {"a texture path",
     [](Doc &d) { d.texture = "/textures/oak.png"; },
     {"changed", "object", "stage/Group/Cube/Cube",
      "material \"Paint\" / surface \"kel_advanced\" / \"diffuse\" ! \"texture2_rgb\" / "
      "\"texture\"",
      "\"/textures/wood.png\"", "\"/textures/oak.png\""}},
    {"a key added",
     [](Doc &d) { d.lastKey = ", [0.2, 0]"; },
     {"changed", "camera", "Cam", "animation \"fbx_animation\" \"Position . Z\" / \"duration\"",
      "0.1", "0.2"}},
    {"an object renamed",
     [](Doc &d) { d.cubeName = "Box"; },
     {"renamed", "group", "stage/Group/Box", "", "\"Cube\"", "\"Box\""}},
    {"a camera's field of view",
     [](Doc &d) { d.fov = "1.0471975511965976"; },
     {"changed", "camera", "Cam", "fov", "50", "60"}},
};

// Empty, as it serves only to tie the parameter type to the test.
class EditIsFound : public testing::TestWithParam<EditCase> {};

TEST_P(EditIsFound, AndDescribed) {
  const EditCase &c = GetParam();
  Doc edited;
  c.edit(edited);
  const DiffResult result = diffScenes(exportOf(Doc{}), exportOf(edited));
  // Must stop the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(result.findings.empty()) << c.name;
  // An edit may give several findings; the table describes the first, so the order in which the
  // diff lists them matters here.
  const Finding &f = result.findings.front();
  const Finding &e = c.expected;
  // Joined into one string so that a failure shows all six fields side by side.
  EXPECT_EQ(f.change + "|" + f.kind + "|" + f.path + "|" + f.item + "|" + f.a + "|" + f.b,
            e.change + "|" + e.kind + "|" + e.path + "|" + e.item + "|" + e.a + "|" + e.b)
      << listed(result.findings);
}

INSTANTIATE_TEST_SUITE_P(Edits, EditIsFound, testing::ValuesIn(kEdits),
                         [](const testing::TestParamInfo<EditCase> &param) {
                           // Test names may hold only letters, digits and underscores, so the
                           // sentences of the table cannot serve as they are.
                           return testsupport::caseName(param.param.name);
                         });

// The document as the host program's --watch has it after a save: read
// again and carried over onto the earlier one, then exported again.
TEST(VdxDiff, AnEditAsAReloadSeesItIsNamedExactly) {
  memhost::LoadResult before = memhost::loadDocumentString(Doc{}.json(), {}, "stage.json");
  ASSERT_TRUE(before) << before.error;
  // Exported before carryOver gets hold of the earlier document, so this text cannot depend on
  // what that call does.
  const std::string a = exportOf(*before.document);
  Doc edited;
  edited.groupX = "25";
  edited.cornerY = "60";
  memhost::LoadResult after = memhost::loadDocumentString(edited.json(), {}, "stage.json");
  ASSERT_TRUE(after) << after.error;
  memhost::carryOver(*before.document, *after.document);
  const DiffResult result = diffScenes(a, exportOf(*after.document));
  // The printed rows are padded to line up: the old row has three spaces before its 0 because the
  // new one has 25 there. The moved corner is element 2, counted from 0, and 60 - 50 gives the "at
  // most 10".
  EXPECT_EQ(unified(result),
            "--- a.vdx\n"
            "+++ b.vdx\n"
            "@@ group stage/Group @@\n"
            "-transform 1 0 0 0  0 1 0 0  0 0 1 0   0 0 0 1\n"
            "+transform 1 0 0 0  0 1 0 0  0 0 1 0  25 0 0 1\n"
            "@@ object stage/Group/Cube/Cube @@\n"
            "-geometry \"triangles\" / \"vertices\" bounds (0 0 0) to (50 50 0)\n"
            "+geometry \"triangles\" / \"vertices\" bounds (0 0 0) to (50 60 0)\n"
            " geometry \"triangles\" / \"vertices\"[2]: 1 of 4 elements differ, by at most 10; "
            "the first shown\n"
            "-geometry \"triangles\" / \"vertices\"[2] 50 50 0\n"
            "+geometry \"triangles\" / \"vertices\"[2] 50 60 0\n");
}

// Replaces the first occurrence only, in its own copy of the text. If the wanted text is absent
// the test fails and the copy comes back unchanged.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws when given npos, and the check above does not stop the function.
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

TEST(VdxDiff, IgnoredNamesAndFoldersCompareEqual) {
  const std::string a = exportOf(Doc{});
  // Another build of the plugin: the banner's time stamp differs.
  const std::string b =
      replaced(a, "(built Mon Apr 29 12:01:33 2019)", "(built Tue Jan  2 09:00:00 2027)");
  const DiffResult plain = diffScenes(a, b);
  // Exactly one finding shows that the time stamp is the sole difference, so the ignore option
  // below has nothing else to hide.
  ASSERT_EQ(plain.findings.size(), 1u) << listed(plain.findings);
  EXPECT_EQ(plain.findings[0].kind + " " + plain.findings[0].item, "header #print");
  DiffOptions banner;
  banner.ignore = {"#print"};
  EXPECT_TRUE(diffScenes(a, b, banner).same());

  // Textures found in another folder on another machine.
  Doc moved;
  // Same file name, other folder: with texture:folder ignored nothing is left to report.
  moved.texture = "/studio/maps/wood.png";
  DiffOptions folder;
  folder.ignore = {"texture:folder"};
  EXPECT_TRUE(diffScenes(a, exportOf(moved), folder).same());
  Doc other;
  // Here the file name differs as well, so ignoring the folder is not enough; ignoring texture
  // altogether is.
  other.texture = "/studio/maps/oak.png";
  EXPECT_EQ(diffScenes(a, exportOf(other), folder).findings.size(), 2u);
  DiffOptions texture;
  texture.ignore = {"texture"};
  EXPECT_TRUE(diffScenes(a, exportOf(other), texture).same());
}

TEST(VdxDiff, NumbersWithinTheToleranceAreEqual) {
  const std::string a = exportOf(Doc{});
  Doc nudged;
  // 0.0001 lies within the absolute tolerance of 0.001, while the 0.1 of the other document lies
  // outside it.
  nudged.groupX = "0.0001";
  Doc far;
  far.groupX = "0.1";
  const std::string b = exportOf(nudged);
  DiffOptions absolute;
  absolute.absolute = 0.001;
  // Without options the same small step is reported, which proves that the tolerance is what hides
  // it in the next check.
  EXPECT_FALSE(diffScenes(a, b).same());
  EXPECT_TRUE(diffScenes(a, b, absolute).same());
  EXPECT_FALSE(diffScenes(a, exportOf(far), absolute).same());
  // Relative: a point at 50 moved to 50.001; and the arrays compared element
  // by element once their digests differ.
  Doc point;
  // A step of 0.001 at 50 is a relative change of 0.00002, below the 0.0001 allowed.
  point.cornerY = "50.001";
  DiffOptions relative;
  relative.relative = 1e-4;
  EXPECT_FALSE(diffScenes(a, exportOf(point)).same());
  EXPECT_TRUE(diffScenes(a, exportOf(point), relative).same())
      << listed(diffScenes(a, exportOf(point), relative).findings);
}

// Hand-written scenes for what the exporter never writes: repeated names,
// blocks added and removed, arrays that change length, the order of items.
TEST(VdxDiff, BlocksAddedRemovedAndRepeated) {
  const std::string a = "version 9\n\n"
                        "group \"g\" {\n"
                        "object \"o\" {\n"
                        "\"n\" 1,\n"
                        "}\n"
                        "object \"o\" {\n"
                        "\"n\" 2,\n"
                        "}\n"
                        "group \"gone\" {\n"
                        "object \"x\" {\n"
                        "}\n"
                        "}\n"
                        "}\n";
  // Against the first scene: the second "o" has one value changed and one item more, the group
  // "gone" is missing, and a light is new. The first "o" is equal in both.
  const std::string b = "version 9\n\n"
                        "group \"g\" {\n"
                        "object \"o\" {\n"
                        "\"n\" 1,\n"
                        "}\n"
                        "object \"o\" {\n"
                        "\"n\" 3,\n"
                        "\"m\" on,\n"
                        "}\n"
                        "light \"new\" {\n"
                        "}\n"
                        "}\n";
  const DiffResult result = diffScenes(a, b);
  // Equally named blocks are told apart by their place, so the second one is g/o[2]. Removed and
  // added blocks get one summary line each instead of their contents; the "1 block inside" is the
  // object "x".
  EXPECT_EQ(unified(result), "--- a.vdx\n"
                             "+++ b.vdx\n"
                             "@@ object g/o[2] @@\n"
                             "-\"n\" 2\n"
                             "+\"n\" 3\n"
                             "+\"m\" on\n"
                             "@@ group g/gone @@ removed\n"
                             "-group \"gone\": 1 block inside\n"
                             "@@ light g/new @@ added\n"
                             "+light \"new\"\n");
  EXPECT_TRUE(diffScenes(a, a).same());
  // The same items in another order.
  const DiffResult order = diffScenes("group \"g\" {\n\"a\" 1,\n\"b\" 2,\n}\n",
                                      "group \"g\" {\n\"b\" 2,\n\"a\" 1,\n}\n");
  // Swapping two equal items is one finding about the order, not a removal and an addition.
  ASSERT_EQ(order.findings.size(), 1u);
  EXPECT_EQ(order.findings[0].item, "(order)");
}

// A block of more items than can be held to compare one by one is named
// as a whole; the same bytes are the same scene without a second look, but
// still only when they read.
TEST(VdxDiff, HugeBlocksAndTheSameBytes) {
  std::string a;
  // The 100 names repeat 1100 times each, so a name alone does not tell which item belongs to
  // which.
  for (int i = 0; i < 110000; ++i)
    a += "\"a" + std::to_string(i % 100) + "\" 1,\n";
  std::string b = a;
  // The text ends in "1,\n", so the third character from the end is the value of the last item.
  // That one digit is the only difference.
  b.replace(b.size() - 3, 1, "2");
  const DiffResult result = diffScenes(a, b);
  ASSERT_EQ(result.findings.size(), 1u) << listed(result.findings);
  EXPECT_EQ(result.findings[0].item, "(content)");
  EXPECT_TRUE(diffScenes(a, a).same());
  // Both sides are the same bytes but the group is never closed, so this must come back as a
  // failed input and not as equal.
  const DiffResult cut = diffScenes("group \"g\" {\n", "group \"g\" {\n");
  ASSERT_TRUE(cut.failedInput.has_value());
  EXPECT_EQ(cut.error.message,
            "the group opened at offset 0 is not closed: expected '}', found the end of the file");
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the command in-process with its streams captured. The input stream is empty, so nothing can
// be read from it.
ToolRun runDiff(const std::vector<std::string> &args) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = kel::vdx::runDiff(args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(VdxDiffCommand, ExitStatusReportsAndTrouble) {
  testsupport::TempDir dir("vdx_diff");
  const std::string a = testsupport::writeFile(dir / "a.vdx", exportOf(Doc{}));
  Doc edited;
  edited.fov = "1.0471975511965976";
  const std::string b = testsupport::writeFile(dir / "b.vdx", exportOf(edited));

  // The exit statuses checked here are 0 for equal, 1 for different and 2 for trouble.
  EXPECT_EQ(runDiff({a, a}).status, 0);
  EXPECT_EQ(runDiff({a, a}).out, "");
  const ToolRun changed = runDiff({a, b});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.out, "--- " + a + "\n+++ " + b + "\n@@ camera Cam @@\n-fov 50\n+fov 60\n");

  const ToolRun stats = runDiff({"--stat", a, b});
  EXPECT_EQ(stats.status, 1);
  EXPECT_EQ(stats.out, a + " -> " + b + ": 1 change\n  cameras  1 changed\n");

  // The option stands between the two files here and before them above; both orders must work.
  const ToolRun json = runDiff({a, "--json", b});
  EXPECT_EQ(json.status, 1);
  // Each value appears twice, as the printed text and as parsed numbers. The paths are put into
  // the expected text unescaped, so the temporary folder's name must need no JSON escapes.
  EXPECT_EQ(json.out, "{\n"
                      "  \"a\": \"" +
                          a +
                          "\",\n"
                          "  \"b\": \"" +
                          b +
                          "\",\n"
                          "  \"same\": false,\n"
                          "  \"findings\": [\n"
                          "    {\n"
                          "      \"change\": \"changed\",\n"
                          "      \"kind\": \"camera\",\n"
                          "      \"path\": \"Cam\",\n"
                          "      \"item\": \"fov\",\n"
                          "      \"category\": \"cameras\",\n"
                          "      \"a\": \"50\",\n"
                          "      \"b\": \"60\",\n"
                          "      \"a_numbers\": [\n        50.0\n      ],\n"
                          "      \"b_numbers\": [\n        60.0\n      ]\n"
                          "    }\n"
                          "  ],\n"
                          "  \"stat\": {\n"
                          "    \"cameras\": {\n"
                          "      \"changed\": 1\n"
                          "    }\n"
                          "  }\n"
                          "}\n");

  // A cut file is named with its place, as the reader finds the fault.
  const std::string whole = exportOf(Doc{});
  // Cuts from the last closing brace on, which leaves the group "stage" open.
  const std::string cutBytes = whole.substr(0, whole.rfind("}\n"));
  const std::string cut = testsupport::writeFile(dir / "cut.vdx", cutBytes);
  const ToolRun broken = runDiff({a, cut});
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.out, "");
  // The end of the file is on the line after the last newline, so the reported line is the number
  // of newlines plus one. The offset in the message is the size of the cut file.
  const auto lines = std::count(cutBytes.begin(), cutBytes.end(), '\n');
  EXPECT_EQ(broken.err, "vdx diff: " + cut + ":" + std::to_string(cutBytes.size()) +
                            ": the group opened at offset " +
                            std::to_string(whole.find("group \"stage\"")) +
                            " is not closed: expected '}', found the end of the file (line " +
                            std::to_string(lines + 1) + ")\n");

  // In turn: one file, three files, a tolerance that is no number, a negative one, an option
  // without its value, an unknown option, and "-" for both inputs.
  for (const std::vector<std::string> &bad :
       std::vector<std::vector<std::string>>{{a},
                                             {a, b, a},
                                             {"--tolerance", "x", a, b},
                                             {"--tolerance=-1", a, b},
                                             {"--ignore"},
                                             {"--nope", a, b},
                                             {"-", "-"}}) {
    const ToolRun usage = runDiff(bad);
    EXPECT_EQ(usage.status, 2) << bad.front();
    // Only some message is required, not its wording.
    EXPECT_FALSE(usage.err.empty());
  }
  const ToolRun missing = runDiff({a, (dir / "none.vdx").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "vdx diff: " + (dir / "none.vdx").string() +
                             ": cannot open the file: No such file or directory\n");
  // A directory in place of a file is trouble too, with the same status as a missing file.
  EXPECT_EQ(runDiff({a, dir.path().string()}).status, 2);
  // Help needs no files and counts as success.
  EXPECT_EQ(runDiff({"--help"}).status, 0);
}

} // namespace

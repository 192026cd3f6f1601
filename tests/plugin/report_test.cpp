// The run's report for machines (--report), read back against its schema;
// --strict with the import's warnings and --allow-warning; the unit and up
// axis of every kind of document.
#include "schema_check.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sys/wait.h>

using namespace plugintest;
using nlohmann::json;

namespace {

// The schema file is read and parsed once, on the first call, and the same checker serves the
// tests that follow. The reference stays valid until the program ends.
const SchemaCheck &schema() {
  static const SchemaCheck check(json::parse(readFile(REPORT_SCHEMA)));
  return check;
}

// The report of a run, checked against the schema (a failure of the test
// when it does not fit).
json reportOf(const std::string &path) {
  // A report that is not valid JSON throws here and fails the test at once. One that parses but
  // breaks the schema only records a failure, with the whole report as the message, and is still
  // returned so that the caller's own checks run too.
  const json report = json::parse(readFile(path));
  EXPECT_EQ(schema().check(report), "") << report.dump(2);
  return report;
}

// Keeps the report's order and any repeats, so comparing the result with a list also checks how
// many warnings there were and in which order.
std::vector<std::string> codesOf(const json &report) {
  std::vector<std::string> codes;
  // The report is const, and operator[] on a const json does not add a missing key: the key has to
  // be there. Reading a new key in these tests needs the same certainty, from the schema or from
  // contains().
  for (const json &w : report["warnings"])
    codes.push_back(w["code"]);
  return codes;
}

// Two meshes with a material whose bitmap is missing, and a light far off.
const char *kTextured = R"({ "version": 1,
  "materials": [
    { "type": "standard", "name": "Wood", "channels": { "color": true },
      "params": { "color_shader": "/materials/0/shaders/0" },
      "shaders": [ { "type": "bitmap", "params": { "file": "wood.png" } } ] } ],
  "objects": [
    { "type": "null", "name": "Group", "children": [
      { "type": "polygon", "name": "A", "points": [[0,0,0],[10,0,0],[0,10,0]],
        "polygons": [[0,1,2]], "tags": [ { "type": "texture", "material": "Wood" } ] } ] },
    { "type": "polygon", "name": "B", "position": [0, 0, 20],
      "points": [[0,0,0],[10,0,0],[0,10,0]], "polygons": [[0,1,2]] },
    { "type": "light", "name": "Sun", "position": [0, 500, 0] } ] })";

// A triangle and a line: the import leaves the line out with a warning.
const char *kObjWithLine = "v 0 0 0\nv 10 0 0\nv 0 0 5\nf 1 2 3\nl 1 2\n";

// Asks the host itself: its --help text mentions "asset files" when the importer is built in. The
// answer is kept after the first run. The phrase is the only signal, so rewording the help text
// would turn the asset tests into skips rather than failures.
bool assetsBuilt() {
  static const bool built = runHost({"--help"}).out.find("asset files") != std::string::npos;
  return built;
}

} // namespace

// One export is followed through the whole report: how it ended, what it wrote, what it counted
// and measured, what it warned of and which phases it went through.
TEST(Report, AnExportGivesItsFiguresWarningsAndFilesInTheSchema) {
  TempDir dir;
  // No wood.png is written into the folder, so an export of this document gives exactly one
  // warning, for the missing texture. Other tests here lean on that for their "done with
  // warnings".
  writeFile(dir / "doc.json", kTextured);
  const std::string scene = (dir / "doc.vdx").string(), report = (dir / "doc.report.json").string();
  const HostRun run = runHost(
      {(dir / "doc.json").string(), "--command", "Export", "--output", scene, "--report", report});
  // Stops the test when the run failed, since the checks below read the files it should have
  // written.
  ASSERT_EQ(run.exit, 0) << run.err;
  const json r = reportOf(report);
  EXPECT_EQ(r["version"], 1);
  EXPECT_EQ(r["command"], "Export");
  // A warning changes the outcome's wording but not the exit status: without --strict the run
  // still ends with 0.
  EXPECT_EQ(r["outcome"], "done with warnings");
  EXPECT_EQ(r["exit_status"], 0);
  EXPECT_EQ(r["reason"], "scene written to \"" + scene + "\" (1 warning)");
  ASSERT_EQ(r["outputs"].size(), 1u);
  EXPECT_EQ(r["outputs"][0]["kind"], "scene");
  EXPECT_EQ(r["outputs"][0]["path"], scene);
  // The size in the report is held against the file on disk, so a figure taken before the last
  // write would show up here.
  EXPECT_EQ(r["outputs"][0]["bytes"], std::filesystem::file_size(scene));
  EXPECT_EQ(r["counts"]["meshes"], 2);
  EXPECT_EQ(r["counts"]["lights"], 1);
  // The document defines one material, yet three are counted. A light by itself already counts
  // one, as LightsAloneHaveOnlyTheirOwnExtent shows, so this figure is not the length of the
  // document's material list.
  EXPECT_EQ(r["counts"]["materials"], json({{"written", 3}, {"distinct", 3}}));
  EXPECT_EQ(r["counts"]["textures"], json({{"written", 1}, {"files", 1}}));
  // The meshes alone, the light's stand-in apart.
  EXPECT_EQ(r["extent"]["geometry"]["min"], json({0, 0, 0}));
  // A reaches from (0, 0, 0) to (10, 10, 0), and B is the same triangle moved by 20 along Z, which
  // gives the 20. Were the light at y = 500 included, the middle value would be far larger than
  // 10.
  EXPECT_EQ(r["extent"]["geometry"]["max"], json({10, 10, 20}));
  EXPECT_EQ(r["extent"]["lights"]["min"], json({-1, 499, -1}));
  // A missing file is written (and reported) as the document gives it.
  EXPECT_EQ(r["textures"]["missing"], json({"wood.png"}));
  ASSERT_EQ(r["warnings"].size(), 1u);
  EXPECT_EQ(r["warnings"][0]["source"], "export");
  EXPECT_EQ(r["warnings"][0]["code"], "texture-missing");
  // The object is named by its path through the hierarchy, parents first, so that equal names in
  // different groups can be told apart.
  EXPECT_EQ(r["warnings"][0]["object"], "Group/A");
  EXPECT_EQ(r["units"]["unit"], "centimetre");
  EXPECT_EQ(r["units"]["up_axis"], "+Y");
  // The key is present with a null value, not left out.
  EXPECT_EQ(r["renderer"], nullptr);
  std::vector<std::string> phases, steps;
  // Steps are optional in a phase, hence the contains() before they are read. Those of all phases
  // go into one list, so the comparison below also proves that no other phase adds steps of its
  // own.
  for (const json &p : r["phases"]) {
    phases.push_back(p["name"]);
    if (p.contains("steps"))
      for (const json &s : p["steps"])
        steps.push_back(s["name"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"load", "command"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "translate", "finish"}));
}

// However the run ends, the report says how, with the exit status and the
// reason a script needs.
TEST(Report, EveryEndOfARunIsReported) {
  TempDir dir;
  writeFile(dir / "doc.json", kTextured);
  writeFile(dir / "bad.json", R"({"objects": [ {"type": "polygon", "colour": 1} ]})");
  const std::string doc = (dir / "doc.json").string(), report = (dir / "r.json").string();
  // One way for a run to end: the arguments before --report is added, the environment entries
  // given to the host, and what the report and the process must then say.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *outcome;
    int exit;
    std::string reason; // the start of the report's reason
  };
  // Outcome and exit status are separate facts, and the cases keep them apart. The --strict case
  // is "done with warnings" with its scene written, yet exits with 1. The Ctrl-C case is
  // "cancelled" like the one without --output, but exits with 130, which is 128 plus SIGINT's
  // number 2, as shells report it.
  const Case cases[] = {
      {"a refused document",
       {(dir / "bad.json").string(), "--command", "Export", "--output", "x.vdx"},
       {},
       "failed",
       1,
       (dir / "bad.json").string() + ": /objects/0/colour: unknown key"},
      {"no --output", {doc, "--command", "Export"}, {}, "cancelled", 1, "cancelled"},
      {"a folder that is not there",
       {doc, "--command", "Export", "--output", (dir / "none/x.vdx").string()},
       {},
       "failed",
       1,
       "nothing written: the scene file"},
      {"Ctrl-C",
       {doc, "--command", "Export", "--output", (dir / "c.vdx").string()},
       {"C4DHOST_RUN_RAISE=INT@1"},
       "cancelled",
       130,
       "cancelled"},
      {"an unknown selection",
       {doc, "--command", "Update", "--select", "Nobody"},
       {},
       "failed",
       1,
       "--select Nobody: the document has no such object"},
      {"--strict on a warning",
       {doc, "--command", "Export", "--output", (dir / "s.vdx").string(), "--strict"},
       {},
       "done with warnings",
       1,
       "scene written"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--report", report});
    // The cases share one report path. Without this a run that wrote no report would be judged by
    // the one the case before it left. Removing a file that does not exist is no error, so the
    // first case passes through as well.
    std::filesystem::remove(report);
    const HostRun run = runHost(args, c.env);
    EXPECT_EQ(run.exit, c.exit) << run.err;
    const json r = reportOf(report);
    EXPECT_EQ(r["outcome"], c.outcome);
    // The status in the report must be the one the process really ended with, which was compared
    // with the same value above.
    EXPECT_EQ(r["exit_status"], c.exit);
    // rfind with position 0 can match only at the very start, so this is a prefix test: "scene
    // written" accepts the full sentence with its path and warning count, which the table need not
    // repeat.
    EXPECT_EQ(r["reason"].get<std::string>().rfind(c.reason, 0), 0u) << r["reason"];
  }
}

// With --report - a script can pipe standard output straight into a JSON reader, so the messages
// meant for people have to move to standard error.
TEST(Report, StandardOutputCarriesOnlyTheReport) {
  TempDir dir;
  writeFile(dir / "doc.json", kTextured);
  const std::string doc = (dir / "doc.json").string();
  const HostRun run = runHost(
      {doc, "--command", "Export", "--output", (dir / "doc.vdx").string(), "--report", "-"});
  ASSERT_EQ(run.exit, 0) << run.err;
  // The parser takes the whole text as one JSON value and throws on anything after it, so a single
  // stray line on standard output fails the test.
  const json r = json::parse(run.out);
  EXPECT_EQ(schema().check(r), "");
  EXPECT_EQ(r["outcome"], "done with warnings");
  EXPECT_EQ(run.err.rfind("Trevask Export: scene written to", 0), 0u) << run.err;

  // Two documents in one stream could not be told apart, so the command line is refused before
  // anything is written. Status 2 marks a refused command line in these tests, where 1 marks a run
  // that was started and failed.
  const HostRun both = runHost({doc, "--command", "Export", "--output", "-", "--report", "-"});
  EXPECT_EQ(both.exit, 2);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "c4dhost_run: --report - and --output - would both write to standard "
                      "output; give --report a file\n");
}

// --strict fails on the import's warnings as on the plugin's; the codes a
// pipeline knows are accepted with --allow-warning.
TEST(Report, StrictCountsTheImportsWarningsAndAllowsTheCodesGiven) {
  if (!assetsBuilt())
    GTEST_SKIP() << "the host program has no asset importer";
  TempDir dir;
  writeFile(dir / "mixed.obj", kObjWithLine);
  writeFile(dir / "doc.json", kTextured);
  const std::string report = (dir / "r.json").string();
  // A document, the options added to a plain Export, and the result: the exit status and, for each
  // warning in the report's order, whether its code was allowed.
  struct Case {
    const char *name;
    std::string document;
    std::vector<std::string> options;
    int exit;
    std::vector<bool> allowed;
  };
  const std::string obj = (dir / "mixed.obj").string(), doc = (dir / "doc.json").string();
  // The same import warning passes without --strict, fails with it, and passes again once its own
  // code is allowed. Allowing texture-missing does not help the OBJ file, because the codes must
  // match: the warning stays not allowed and the exit status is 1. The last case allows a warning
  // that comes from the export instead of the import.
  const Case cases[] = {
      {"the import warns", obj, {}, 0, {false}},
      {"strict", obj, {"--strict"}, 1, {false}},
      {"strict, allowed",
       obj,
       {"--strict", "--allow-warning", "import-points-lines-left-out"},
       0,
       {true}},
      {"strict, another code allowed",
       obj,
       {"--strict", "--allow-warning", "texture-missing"},
       1,
       {false}},
      {"the plugin's warning allowed",
       doc,
       {"--strict", "--allow-warning", "texture-missing"},
       0,
       {true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        c.document, "--command", "Export", "--output", (dir / "out.vdx").string(),
        "--report", report};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const HostRun run = runHost(args);
    EXPECT_EQ(run.exit, c.exit) << run.err;
    const json r = reportOf(report);
    // Allowing a code only affects the exit status. The warning stays in the report and the
    // outcome is the same in all the cases.
    EXPECT_EQ(r["outcome"], "done with warnings");
    std::vector<bool> allowed;
    for (const json &w : r["warnings"])
      allowed.push_back(w["allowed"]);
    // Comparing the whole list also fixes the number of warnings at one.
    EXPECT_EQ(allowed, c.allowed);
  }
  // Without a report the reason has to be readable on the console: it names the codes that were
  // not allowed, in the form --allow-warning takes.
  const HostRun strict =
      runHost({obj, "--command", "Export", "--output", (dir / "out.vdx").string(), "--strict"});
  EXPECT_NE(strict.err.find("c4dhost_run: Export: done, but the import warned (1 warning); "
                            "--strict counts warnings as a failure (not allowed: "
                            "import-points-lines-left-out)\n"),
            std::string::npos)
      << strict.err;
}

// Models of the field whose import leaves something out: each warns with a
// stable code, and --strict fails on it.
TEST(Report, ModelsOfTheFieldWarnWithStableCodes) {
  const std::filesystem::path models = "/usr/share/assimp/models";
  if (!assetsBuilt() || !std::filesystem::exists(models))
    GTEST_SKIP() << "no asset importer or no test models";
  TempDir dir;
  const std::string report = (dir / "r.json").string();
  // Each model with the complete list of codes its import must give, in order. Cameras.gltf gives
  // two; a further warning on any of them would fail the comparison.
  const std::pair<const char *, std::vector<std::string>> cases[] = {
      {"FBX/huesitos.fbx", {"import-skin-left-out"}},
      {"Collada/human.zae", {"import-maps-left-out"}},
      {"glTF2/cameras/Cameras.gltf", {"import-camera-fov", "import-camera-orthographic"}},
      {"OBJ/testmixed.obj", {"import-points-lines-left-out"}},
  };
  for (const auto &[model, codes] : cases) {
    SCOPED_TRACE(model);
    // A single absent model is passed over, so an installation with only some of them still tests
    // the rest.
    if (!std::filesystem::exists(models / model))
      continue;
    const HostRun run = runHost({(models / model).string(), "--command", "Export", "--output",
                                 (dir / "m.vdx").string(), "--strict", "--report", report});
    EXPECT_EQ(run.exit, 1) << run.err;
    const json r = reportOf(report);
    EXPECT_EQ(codesOf(r), codes);
    // The texture the model embeds is written beside the scene, an output too.
    if (std::string(model).ends_with(".zae")) {
      // An ASSERT, because the lines below read the second entry, which must exist.
      ASSERT_EQ(r["outputs"].size(), 2u);
      EXPECT_EQ(r["outputs"][1]["kind"], "embedded texture");
      EXPECT_EQ(r["outputs"][1]["path"], (dir / "m_textures/brown_eye.png").string());
      // Collected, it is referenced where it is, relative to the scene.
      const HostRun collect = runHost({(models / model).string(), "--command", "Export", "--output",
                                       (dir / "m.vdx").string(), "--collect-textures"});
      // The strict run above failed by its exit status but did write its files, so the embedded
      // texture already lies in m_textures. This second run therefore copies 0 and counts 1 as
      // already there; the order of the two runs matters.
      EXPECT_NE(collect.out.find("Collected 0 textures into \"" + (dir / "m_textures").string() +
                                 "\" (1 already there).\n"),
                std::string::npos)
          << collect.out;
      EXPECT_NE(readFile(dir / "m.vdx").find("\"texture\" \"m_textures/brown_eye.png\",\n"),
                std::string::npos);
    }
  }
}

// The unit factor and the up axis given on the command line turn JSON
// documents and asset files alike, stated at load and in the report.
TEST(Report, UnitScaleAndUpAxisApplyToEveryKindOfDocument) {
  TempDir dir;
  // The triangle lies flat in the XZ plane, 10 by 5 with no height. Turning the up axis therefore
  // moves the 5 from the third figure to the second, where it is easy to see.
  writeFile(dir / "tri.json", R"({"objects": [{"type": "polygon", "name": "T",
    "points": [[0,0,0],[10,0,0],[0,0,5]], "polygons": [[0,1,2]]}]})");
  writeFile(dir / "tri.obj", "v 0 0 0\nv 10 0 0\nv 0 0 5\nf 1 2 3\n");
  const std::string report = (dir / "r.json").string();
  // The expected size is the geometry's extent along X, Y and Z after turning and scaling. Only
  // sizes are compared, so the direction of a turned axis is not checked here.
  struct Case {
    const char *document;
    std::vector<std::string> options;
    json size;
    const char *upAxis;
    double factor;
  };
  // With --up-axis z and a factor of 2.54 the size (10, 0, 5) becomes (10, 5, 0) and then (25.4,
  // 12.7, 0). The lower-case "z" without a sign is taken as +Z and reported that way. The OBJ case
  // has the same triangle and must turn and scale like the JSON one.
  const Case cases[] = {
      {"tri.json", {}, {10, 0, 5}, "+Y", 1},
      {"tri.json", {"--unit-scale", "2"}, {20, 0, 10}, "+Y", 2},
      {"tri.json", {"--up-axis", "+Z"}, {10, 5, 0}, "+Z", 1},
      {"tri.json", {"--up-axis", "z", "--unit-scale", "2.54"}, {25.4, 12.7, 0}, "+Z", 2.54},
      {"tri.obj", {"--up-axis", "+Z", "--unit-scale", "2"}, {20, 10, 0}, "+Z", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.document) + " " + json(c.options).dump());
    // Only this case is passed over when there is no importer; GTEST_SKIP would end the test and
    // lose the check of the refused axis below.
    if (std::string(c.document).ends_with(".obj") && !assetsBuilt())
      continue;
    std::vector<std::string> args = {(dir / c.document).string(), "--command", "Export", "--output",
                                     (dir / "t.vdx").string(),    "--report",  report};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const HostRun run = runHost(args);
    ASSERT_EQ(run.exit, 0) << run.err;
    const json r = reportOf(report);
    const json &size = r["extent"]["geometry"]["size"];
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(size[i].get<double>(), c.size[i].get<double>(), 1e-4) << size;
    EXPECT_EQ(r["units"]["up_axis"], c.upAxis);
    EXPECT_NEAR(r["units"]["factor"].get<double>(), c.factor, 1e-12);
    // The line about the axis is required only when an option was given; the plain case asks
    // nothing of the console.
    if (!c.options.empty()) {
      EXPECT_NE(run.out.find("up axis: " + std::string(c.upAxis)), std::string::npos) << run.out;
    }
  }
  // The value is refused even for --list, which exports nothing.
  const HostRun bad = runHost({(dir / "tri.json").string(), "--list", "--up-axis", "+W"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.err, "c4dhost_run: --up-axis needs +X, -X, +Y, -Y, +Z or -Z, not \"+W\"\n");
}

// --info describes the document without running a command (no plugin
// counts), on the console and as the report's "info".
TEST(Report, InfoDescribesTheDocumentWithoutACommand) {
  TempDir dir;
  // The content is no image, yet --info must call the texture found: it looks for the file and
  // does not decode it. The second material's gone.png is never written.
  writeFile(dir / "wood.png", "not read");
  writeFile(dir / "doc.json", R"({ "version": 1,
  "materials": [
    { "type": "standard", "name": "Wood", "channels": { "color": true },
      "params": { "color_shader": "/materials/0/shaders/0" },
      "shaders": [ { "type": "bitmap", "params": { "file": "wood.png" } } ] },
    { "type": "standard", "name": "Gone", "channels": { "color": true },
      "params": { "color_shader": "/materials/1/shaders/0" },
      "shaders": [ { "type": "bitmap", "params": { "file": "gone.png" } } ] } ],
  "objects": [
    { "type": "null", "name": "Group", "children": [
      { "type": "polygon", "name": "Tri", "points": [[0,0,0],[1,0,0],[0,1,0]],
        "polygons": [[0,1,2]] } ] },
    { "type": "light", "name": "Lamp" } ] })");
  const std::string doc = (dir / "doc.json").string(), report = (dir / "r.json").string();
  const HostRun run = runHost({doc, "--info", "--report", report});
  ASSERT_EQ(run.exit, 0) << run.err;
  // Group, Tri and Lamp make the 3 objects, and Lamp is counted again as the 1 light. The texture
  // is given as "wood.png" and found beside the document, so its full path is printed. Children
  // are indented two further spaces under their parent.
  EXPECT_EQ(run.out, "Document \"" + doc +
                         "\": 3 objects (1 polygon object, 3 points, 1 polygon), 1 light, 0 "
                         "cameras, 0 hair objects; 2 materials, 2 texture files (1 missing).\n"
                         "  units: centimetre (the document's own unit), factor 1 to "
                         "centimetres; up axis +Y.\n"
                         "Hierarchy:\n"
                         "  Group (null)\n"
                         "    Tri (polygon, 3 points, 1 polygon)\n"
                         "  Lamp (light)\n"
                         "Materials:\n"
                         "  Wood (standard): wood.png\n"
                         "  Gone (standard): gone.png\n"
                         "Textures:\n"
                         "  wood.png: found: " +
                         (dir / "wood.png").string() +
                         "\n"
                         "  gone.png: missing\n");
  const json r = reportOf(report);
  EXPECT_EQ(r["command"], "info");
  EXPECT_EQ(r["outcome"], "done");
  // No command ran, so the export's counts are null. The document's own figures stand under "info"
  // instead.
  EXPECT_EQ(r["counts"], nullptr);
  EXPECT_EQ(r["info"]["counts"]["textures_missing"], 1);
  EXPECT_EQ(r["info"]["hierarchy"][0]["children"][0]["polygons"], 1);
  EXPECT_EQ(r["info"]["textures"][1], json({{"file", "gone.png"}, {"path", ""}, {"found", false}}));

  const HostRun both = runHost({doc, "--info", "--command", "Export"});
  EXPECT_EQ(both.exit, 2);
  EXPECT_EQ(both.err, "c4dhost_run: --info needs a DOCUMENT and runs no --command\n");
}

// --collect-textures copies what the scene uses beside it, one copy per
// file, names made unique, and references the copies relative to the scene
// file, so that the scene and its folder move together; what is missing is
// reported.
TEST(Report, CollectTexturesGathersTheSceneAndItsTexturesToMove) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "out");
  // Two different files with the same name. Their contents differ in text and in length, 4 and 6
  // bytes, so a mixed-up copy shows in the checks below.
  writeFile(dir / "a/wood.png", "AAAA");
  writeFile(dir / "b/wood.png", "BBBBBB");
  // The index must be the material's place in the document's array, because color_shader points at
  // its shader by that path. Reordering the materials means renumbering them.
  const auto material = [](const std::string &name, const std::string &file, int index) {
    return R"({ "type": "standard", "name": ")" + name +
           R"(", "channels": { "color": true }, "params": { "color_shader": "/materials/)" +
           std::to_string(index) +
           R"(/shaders/0" }, "shaders": [ { "type": "bitmap", "params": { "file": ")" + file +
           R"(" } } ] })";
  };
  const auto object = [](const std::string &name, const std::string &materialName) {
    return R"({ "type": "polygon", "name": ")" + name +
           R"(", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]], "tags": [ { "type": "texture", "material": ")" +
           materialName + R"(" } ] })";
  };
  // A and A2 name the same file, so four materials come down to two copies and one missing file.
  // Each material is put on an object of its own, so that the scene uses them all.
  writeFile(dir / "doc.json",
            "{ \"materials\": [" + material("A", (dir / "a/wood.png").string(), 0) + ", " +
                material("B", (dir / "b/wood.png").string(), 1) + ", " +
                material("A2", (dir / "a/wood.png").string(), 2) + ", " +
                material("Gone", "gone.png", 3) + "], \"objects\": [" + object("P", "A") + ", " +
                object("Q", "B") + ", " + object("R", "A2") + ", " + object("S", "Gone") + "] }");
  const std::string report = (dir / "r.json").string();
  const HostRun run =
      runHost({(dir / "doc.json").string(), "--command", "Export", "--output",
               (dir / "out/scene.vdx").string(), "--collect-textures", "--report", report});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string folder = (dir / "out/scene_textures").string();
  // The first wood.png keeps its name and the second becomes wood-2.png. A third entry would mean
  // that A2's file had been copied twice. The folder takes its name from the scene file: scene.vdx
  // gives scene_textures.
  EXPECT_EQ(testsupport::listing(dir / "out/scene_textures"),
            (std::set<std::string>{"wood.png", "wood-2.png"}));
  EXPECT_EQ(readFile(dir / "out/scene_textures/wood.png"), "AAAA");
  EXPECT_EQ(readFile(dir / "out/scene_textures/wood-2.png"), "BBBBBB");
  EXPECT_NE(
      run.out.find("Collected 2 textures into \"" + folder + "\"; not found: \"gone.png\".\n"),
      std::string::npos)
      << run.out;
  const std::string scene = readFile(dir / "out/scene.vdx");
  for (const char *line : {"\"texture\" \"scene_textures/wood.png\",\n",
                           "\"texture\" \"scene_textures/wood-2.png\",\n"})
    EXPECT_NE(scene.find(line), std::string::npos) << line;
  const json r = reportOf(report);
  EXPECT_EQ(r["collected_textures"],
            json({{"folder", folder}, {"missing", json::array({"gone.png"})}}));
  std::vector<std::string> kinds;
  for (const json &o : r["outputs"])
    kinds.push_back(o["kind"]);
  // The textures are listed before the scene that refers to them.
  EXPECT_EQ(kinds, (std::vector<std::string>{"collected texture", "collected texture", "scene"}));
  EXPECT_EQ(r["outputs"][1]["source"], (dir / "b/wood.png").string());
  EXPECT_EQ(r["outputs"][1]["bytes"], 6);
  EXPECT_EQ(r["textures"]["missing"], json::array({"gone.png"}));

  // The textures' folder is named after the scene file and lies beside it; standard output offers
  // neither a name nor a place.
  const HostRun toStdout = runHost(
      {(dir / "doc.json").string(), "--command", "Export", "--output", "-", "--collect-textures"});
  EXPECT_EQ(toStdout.exit, 2);
  EXPECT_EQ(toStdout.err, "c4dhost_run: --collect-textures needs --command Export and --output "
                          "with a scene file (not \"-\")\n");
}

// Textures are looked for and copied through the safe read: a folder, a
// named pipe or a device named as a texture is refused at once with its
// reason (no hang, no endless read), left where it is and reported; the good
// texture beside them is still copied.
TEST(Report, CollectTexturesRefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder.png");
  // Opening a named pipe to read normally waits for a writer, and none ever comes here, so code
  // that simply opened the file would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  writeFile(dir / "good.png", "GOOD");
  // Each texture with the reason it must be refused for; the one without a reason is the one to be
  // copied. /dev/zero can be opened, but reading it never reaches an end.
  const std::pair<std::string, std::string> textures[] = {
      {(dir / "good.png").string(), ""},
      {(dir / "folder.png").string(), "is a folder"},
      {(dir / "pipe.png").string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  std::string materials, objects;
  json refused = json::array(), missing = json::array();
  for (std::size_t i = 0; i < std::size(textures); ++i) {
    const std::string n = std::to_string(i);
    materials += std::string(i ? ", " : "") + R"({ "type": "standard", "name": "M)" + n +
                 R"(", "channels": { "color": true }, "params": { "color_shader": "/materials/)" +
                 n + R"(/shaders/0" }, "shaders": [ { "type": "bitmap", "params": { "file": ")" +
                 textures[i].first + R"(" } } ] })";
    objects +=
        std::string(i ? ", " : "") + R"({ "type": "polygon", "name": "P)" + n +
        R"(", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]], "tags": [ { "type": "texture", "material": "M)" +
        n + R"(" } ] })";
    // A refused file is listed twice in the report: among the missing ones by name, and among the
    // refused ones with its reason. Both lists keep the document's order.
    if (!textures[i].second.empty()) {
      missing.push_back(textures[i].first);
      refused.push_back({{"file", textures[i].first}, {"reason", textures[i].second}});
    }
  }
  writeFile(dir / "doc.json",
            "{ \"materials\": [" + materials + "], \"objects\": [" + objects + "] }");
  std::filesystem::create_directories(dir / "out");
  const std::string report = (dir / "r.json").string();
  const HostRun run =
      runHost({(dir / "doc.json").string(), "--command", "Export", "--output",
               (dir / "out/s.vdx").string(), "--collect-textures", "--report", report});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::string folder = (dir / "out/s_textures").string();
  // Only the first line is compared, up to the line break; the export's own message comes after
  // it.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "Collected 1 texture into \"" + folder + "\"; not copied: \"" + textures[1].first +
                "\" (is a folder), \"" + textures[2].first +
                "\" (not a regular file), \"/dev/zero\" (not a regular file).");
  EXPECT_EQ(testsupport::listing(dir / "out/s_textures"), std::set<std::string>{"good.png"});
  const json r = reportOf(report);
  // The whole object is compared. In the test before this one, where a file was simply absent, the
  // same object has no "refused" key.
  EXPECT_EQ(r["collected_textures"],
            json({{"folder", folder}, {"missing", missing}, {"refused", refused}}));
  // --info gives the same reasons.
  const HostRun info = runHost({(dir / "doc.json").string(), "--info"});
  EXPECT_NE(info.out.find("  " + textures[1].first + ": missing (is a folder)\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("  /dev/zero: missing (not a regular file)\n"), std::string::npos);
}

// The example batch loop decides each file's fate from its report alone.
TEST(Report, TheBatchExampleDecidesFromTheReports) {
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  writeFile(dir / "in/good.json", R"({"objects": [{"type": "polygon", "name": "T",
    "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]]}]})");
  writeFile(dir / "in/textured.json", kTextured);
  writeFile(dir / "in/broken.json", R"({"objects": [)");
  const std::string command = std::string(BATCH_SCRIPT) + " --host " HOST_PROGRAM " " +
                              (dir / "in").string() + " " + (dir / "out").string() + " > " +
                              (dir / "lines.txt").string() + " 2>&1";
  // system() returns a wait status, from which WEXITSTATUS takes the script's own exit status. It
  // is 1 because one file of the three failed; the loop still goes on to the others.
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(dir / "lines.txt"),
            "failed broken.json: " + (dir / "in/broken.json").string() +
                ":1:14: syntax error: syntax error while parsing value - unexpected end of "
                "input; expected '[', '{', or a literal\n"
                "ok good.json\n"
                "warned textured.json: texture-missing\n"
                "1 ok, 1 warned, 1 failed\n");
  const std::string allowed =
      std::string(BATCH_SCRIPT) + " --host " HOST_PROGRAM " --allow texture-missing " +
      (dir / "in").string() + " " + (dir / "out").string() + " > " + (dir / "lines.txt").string();
  std::system(allowed.c_str());
  // With its code allowed, textured.json moves from warned to ok, giving 2 ok. broken.json cannot
  // be allowed and still fails.
  EXPECT_NE(readFile(dir / "lines.txt").find("ok textured.json\n2 ok, 0 warned, 1 failed\n"),
            std::string::npos);
}

// --frames: each frame's outcome and file in the report.
TEST(Report, FramesAreReportedOneByOne) {
  TempDir dir;
  writeFile(dir / "doc.json", kTextured);
  const std::string report = (dir / "r.json").string();
  // The range includes both ends, so 0-1 means two frames, and "#" in the output path is replaced
  // by the frame's number: f.0.vdx and f.1.vdx.
  const HostRun run = runHost({(dir / "doc.json").string(), "--command", "Export", "--frames",
                               "0-1", "--output", (dir / "f.#.vdx").string(), "--report", report});
  ASSERT_EQ(run.exit, 0) << run.err;
  const json r = reportOf(report);
  EXPECT_EQ(r["outcome"], "done with warnings");
  ASSERT_EQ(r["frames"].size(), 2u);
  EXPECT_EQ(r["frames"][1]["path"], (dir / "f.1.vdx").string());
  EXPECT_EQ(r["frames"][1]["outcome"], "written with warnings");
  ASSERT_EQ(r["outputs"].size(), 2u);
  // Outputs and frames run in the same order, so entry 1 is frame 1 in both lists.
  EXPECT_EQ(r["outputs"][1]["bytes"], std::filesystem::file_size(dir / "f.1.vdx"));
}

// The report goes through the one safe write: never over the document or
// the scene of the run, never into a folder that is not there; the run then
// fails with the reason (for the document, before anything is exported),
// and the files stay as they were.
TEST(Report, TheReportNeverTakesThePlaceOfTheRunsFiles) {
  TempDir dir;
  const std::string doc = writeFile(dir / "doc.json", kTextured);
  const std::string scene = (dir / "doc.vdx").string();
  // The document's case has to come first. It checks that no scene was written, and the later
  // cases do export one to the same path.
  const std::pair<std::string, std::string> cases[] = {
      {doc, "is the input document"},
      {scene, "is an output of this run (scene)"},
      {(dir / "none/r.json").string(), "No such file or directory"},
      {dir.path().string(), ""},
  };
  for (const auto &[report, why] : cases) {
    SCOPED_TRACE(report);
    const HostRun run =
        runHost({doc, "--command", "Export", "--output", scene, "--report", report});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err.rfind("c4dhost_run: --report " + report + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
    // Checked after each case, so the document must survive all of them unchanged.
    EXPECT_EQ(readFile(doc), kTextured);
    // A report that would be the document is refused before the Export.
    if (report == doc)
      EXPECT_FALSE(std::filesystem::exists(scene));
    else
      EXPECT_EQ(readFile(scene).rfind("//---zentho:dal:7---\n", 0), 0u);
  }
}

// A document of lights alone sent no geometry: no extent of it, the
// lights' own apart.
TEST(Report, LightsAloneHaveOnlyTheirOwnExtent) {
  TempDir dir;
  writeFile(dir / "lights.json",
            R"({"objects": [{"type": "light", "name": "L", "position": [0, 10, 0]}]})");
  const std::string report = (dir / "r.json").string();
  const HostRun run = runHost({(dir / "lights.json").string(), "--command", "Export", "--output",
                               (dir / "l.vdx").string(), "--report", report});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "Trevask Export: scene written to \"" + (dir / "l.vdx").string() +
                         "\".\n"
                         "  objects 1, meshes 0 (0 triangles), materials 1, textures 0, lights 1, "
                         "hair objects 0, cameras 0, animation nodes 0, names shortened 0.\n"
                         "  extent of the lights 2 x 2 x 2 scene units, from (-1, 9, -1) to (1, "
                         "11, 1).\n");
  const json r = reportOf(report);
  // Null, not a box of size zero, so that a reader can tell no geometry from geometry in a single
  // point. The console likewise prints only the lights' line.
  EXPECT_EQ(r["extent"]["geometry"], nullptr);
  // The light at (0, 10, 0) reaches 1 unit to each side, from (-1, 9, -1) to (1, 11, 1), so its
  // size is 2 along each axis.
  EXPECT_EQ(r["extent"]["lights"]["size"], json({2, 2, 2}));
}

// Whole commands through the host program and the real plugin library: the
// exported bytes, the report on the console, the selector, bad documents and
// the refusals of the entry.
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace plugintest;

namespace {

// The framing lines, the banner and the version line of every scene file.
const std::string kFileStart =
    "//---zentho:dal:7---\n"
    "//---import:dal:1---\n"
    "//---id:1---\n"
    "// This is a Trevask scene file\n"
    "\n"
    "#print \"Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 2019)\"\n"
    "version 9\n"
    "\n";

// The options block of the Export flow.
const std::string kExportOptions = "load \"kelrtopt.so\" {\n"
                                   "\"import_mode\" on,\n"
                                   "\"import_merge_groups\" off,\n"
                                   "\"import_merge_objects\" off,\n"
                                   "\"import_up_vector\" 1,\n"
                                   "\"meter_scale\" 100,\n"
                                   "\"import_keep_original\" on,\n"
                                   "\"import_center_geometry\" off,\n"
                                   "\"import_snap_to_ground\" off,\n"
                                   "\"import_adjust_camera\" on,\n"
                                   "\"import_adjust_environment\" on,\n"
                                   "\"ext\" off,\n"
                                   "}\n";

// The opening of the group that holds the whole document, named after the document file without
// its extension. The caller must add the closing "}\n" after the objects. The -1 in the matrix
// mirrors the z axis once for everything below, so the objects' own matrices keep the document's
// values.
std::string rootOpen(const std::string &name) {
  return "\ngroup \"" + name +
         "\" {\n"
         "transform 1 0 0 0 0 1 0 0 0 0 -1 0 0 0 0 1\n"
         "attribute \"source file\" \"source file\"\n";
}

// Four objects that cover the plain cases of the walk: a parent with an offset, a child hidden
// from rendering, a child without a name and a scaled object at the top level.
const std::string kSmallTree = R"({
  "version": 1,
  "objects": [
    { "type": "null", "name": "Root", "position": [0, 100, 0],
      "children": [
        { "type": "polygon", "name": "Hidden", "params": { "render_visibility": 1 },
          "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]] },
        { "type": "null" }
      ] },
    { "type": "null", "name": "B", "scale": [2, 2, 2] }
  ]
})";

// The expected scene is spelled out whole, so a change of order, spacing or number format shows
// up. Each object owns an equal part of its parent's share of the progress: Root and B have half
// each, and Root's two children a quarter each, hence 0.250, 0.500 and 1.000. Root, having
// children, gets no closing progress line. The hidden polygon keeps its group but loses its mesh,
// and the unnamed null is called "object". Root's offset of 100 stands in the last matrix row and
// B's scale on the diagonal.
const std::string kSmallTreeScene = kFileStart + kExportOptions + rootOpen("small") +
                                    "progress \"Root\" 0.000\n\n"
                                    "\ngroup \"Root\" {\n"
                                    "flags 1\n"
                                    "transform 1 0 0 0 0 1 0 0 0 0 1 0 0 100 0 1\n"
                                    "progress \"Hidden\" 0.000\n\n"
                                    "\ngroup \"Hidden\" {\n"
                                    "flags 1\n"
                                    "transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                                    "}\n"
                                    "progress \"Hidden\" 0.250\n\n"
                                    "progress \"object\" 0.250\n\n"
                                    "\ngroup \"object\" {\n"
                                    "flags 1\n"
                                    "transform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                                    "}\n"
                                    "progress \"object\" 0.500\n\n"
                                    "}\n"
                                    "progress \"B\" 0.500\n\n"
                                    "\ngroup \"B\" {\n"
                                    "flags 1\n"
                                    "transform 2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 1\n"
                                    "}\n"
                                    "progress \"B\" 1.000\n\n"
                                    "}\n";

} // namespace

// With nothing to walk, the root group is still opened and closed, and no progress line is
// written. The report has no extent line either, as no mesh was sent.
TEST(HostProgram, ExportOfADocumentWithoutObjects) {
  TempDir dir;
  writeFile(dir / "empty.json", R"({ "version": 1, "objects": [] })");
  const HostRun run = runHost({(dir / "empty.json").string(), "--command", "Export", "--output",
                               (dir / "out.vdx").string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(readFile(dir / "out.vdx"), kFileStart + kExportOptions + rootOpen("empty") + "}\n");
  EXPECT_EQ(run.out, "Trevask Export: scene written to \"" + (dir / "out.vdx").string() +
                         "\".\n"
                         "  objects 0, meshes 0 (0 triangles), materials 0, textures 0, lights 0, "
                         "hair objects 0, cameras 0, animation nodes 0, names shortened 0.\n");
}

// 1034420 is the id that --list shows for Export, so a command can be chosen by number as well as
// by name.
TEST(HostProgram, ExportOfASmallTreeByCommandId) {
  TempDir dir;
  writeFile(dir / "small.json", kSmallTree);
  // The selector's forced suffix completes the name.
  const HostRun run = runHost(
      {(dir / "small.json").string(), "--command", "1034420", "--output", (dir / "out").string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  // The file is looked for as out.vdx although the run was given "out".
  EXPECT_EQ(readFile(dir / "out.vdx"), kSmallTreeScene);
  // The four objects are Root, Hidden, the unnamed null and B. Hidden counts as an object but not
  // as a mesh, which is why there are no triangles.
  EXPECT_EQ(run.out, "Trevask Export: scene written to \"" + (dir / "out.vdx").string() +
                         "\".\n"
                         "  objects 4, meshes 0 (0 triangles), materials 0, textures 0, lights 0, "
                         "hair objects 0, cameras 0, animation nodes 0, names shortened 0.\n");
}

// With "-" as the output, standard output carries the scene and the report moves to standard
// error. The scene is compared whole, so a single console line that strayed into it would fail the
// test. The lower-case "export" also shows that the command's name is matched without regard to
// case.
TEST(HostProgram, ExportToStandardOutputKeepsTheConsoleOutOfTheScene) {
  TempDir dir;
  writeFile(dir / "small.json", kSmallTree);
  const HostRun run =
      runHost({(dir / "small.json").string(), "--command", "export", "--output", "-"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, kSmallTreeScene);
  EXPECT_NE(run.err.find("Trevask Export: scene written to standard output.\n"), std::string::npos)
      << run.err;
}

TEST(HostProgram, CancelledSelectorWritesNothing) {
  TempDir dir;
  writeFile(dir / "small.json", kSmallTree);
  // No --output is given, so the file selector has no answer and counts as cancelled. That ends
  // with status 1, not 0: a script that forgot the option must not take the run for an export.
  const HostRun run = runHost({(dir / "small.json").string(), "--command", "Export"});
  EXPECT_EQ(run.exit, 1) << run.err;
  EXPECT_EQ(run.err, "c4dhost_run: Export: cancelled, nothing written\n");
  EXPECT_EQ(run.out, "c4dhost_run: the file selector \"Export to .vdx\" was cancelled; pass the "
                     "file to write with --output PATH.\n"
                     "Trevask Export: cancelled, nothing written.\n");
  // The input is the one file left, so the cancelled run created no empty or partial scene.
  EXPECT_EQ(dir.files(), std::vector<std::string>{"small.json"});
}

// Every way the output can fail: nothing is left behind but the earlier
// file, the exit status is 1, and the reason is one line on standard error
// after the system's own "opening file"/"closing file" line.
TEST(HostProgram, ExportThatCannotWriteItsFileFailsWithOneLine) {
  // One way of failing, with the two lines expected on standard error kept apart: systemLine comes
  // first and bears no program name, reason follows after the program's and the command's names.
  struct Case {
    const char *what;
    std::string output; // below the test folder, unless absolute
    std::string systemLine;
    std::string reason; // "@" stands for the target's path
  };
  // The reasons differ by the moment of failure. If the file cannot be opened, nothing was
  // written; if the error comes at closing, some of the scene may be out, so the file is called
  // incomplete.
  const Case cases[] = {
      {"missing folder", "missing/out.vdx", "opening file: No such file or directory",
       "nothing written: the scene file \"@\" could not be opened: No such file or directory"},
      {"folder as output", "folder/", "opening file: Is a directory",
       "nothing written: the scene file \"@\" could not be opened: Is a directory"},
      {"full disk", "full.vdx", "closing file: No space left on device",
       "the scene could not be completed: No space left on device; the scene file \"@\" is "
       "incomplete"},
      // A named folder or device gets no suffix: it is written itself.
      {"folder named without a slash", "folder", "opening file: Is a directory",
       "nothing written: the scene file \"@\" could not be opened: Is a directory"},
      {"the full device itself", "/dev/full", "closing file: No space left on device",
       "the scene could not be completed: No space left on device; the scene file \"@\" is "
       "incomplete"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir / "small.json", kSmallTree);
    // Both entries are made for every case, used or not, so that one expected listing serves all
    // of them.
    std::filesystem::create_directory(dir / "folder");
    // /dev/full is a Linux device that refuses each write with "No space left on device", which
    // gives a full disk without filling one. Through the link it is reached under an ordinary
    // scene name.
    std::filesystem::create_symlink("/dev/full", dir / "full.vdx");
    const std::string target = c.output[0] == '/' ? c.output : (dir / c.output).string();
    std::string reason = c.reason;
    // Each reason holds the mark once, so a single replacement is enough. A reason without it
    // would make replace throw.
    reason.replace(reason.find('@'), 1, target);
    const HostRun run =
        runHost({(dir / "small.json").string(), "--command", "Export", "--output", target});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, c.systemLine + "\nc4dhost_run: Export: " + reason + "\n");
    // The console's first line repeats the reason with a full stop. Only that line is compared, so
    // further lines of the report are free to change.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Trevask Export: " + reason + ".");
    // The link full.vdx has to survive as well: a failed export must not remove or replace what
    // stood at the target before.
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"folder", "full.vdx", "small.json"}));
  }
}

// The plugin's Export does not know the host program's inputs: an output
// that leads to the input document (a link of the user's, a hard link, the
// suffix the dialog adds, a frame's file, standard input's file) is refused
// before anything runs, and the document stays as it was.
TEST(HostProgram, NoOutputTakesTheInputDocumentsPlace) {
  // The cases reach the same document by routes that a comparison of path strings would miss.
  // Resolving symbolic links does not uncover the hard link, "@/./doc.json" is the same path
  // spelled differently, and with standard input there is no document path on the command line at
  // all. The frame case needs the names of the whole range worked out beforehand, since only frame
  // 2 of 0 to 3 hits the document.
  const struct {
    const char *what;
    std::vector<std::string> args; // after the document and --command Export
    std::string err;               // "@" stands for the test folder
    bool fromStandardInput = false;
  } cases[] = {
      {"a link as the scene",
       {"--output", "@/out.vdx"},
       "c4dhost_run: --output @/out.vdx: is the input document; nothing exported\n"},
      {"the dialog's suffix",
       {"--output", "@/out"},
       "c4dhost_run: --output @/out: the scene file @/out.vdx is the input document; nothing "
       "exported\n"},
      {"a hard link",
       {"--output", "@/hard.vdx"},
       "c4dhost_run: --output @/hard.vdx: is the input document; nothing exported\n"},
      {"a frame's file",
       {"--frames", "0-3", "--output", "@/f.#.vdx"},
       "c4dhost_run: --output @/f.#.vdx: the file of frame 2, @/f.2.vdx, is the input document; "
       "nothing exported\n"},
      {"the preview",
       {"--output", "@/s.vdx", "--preview", "@/./doc.json"},
       "c4dhost_run: --preview: cannot write @/./doc.json: is the input document; nothing "
       "exported\n"},
      {"the report",
       {"--output", "@/s.vdx", "--report", "@/out.vdx"},
       "c4dhost_run: --report @/out.vdx: is the input document; nothing exported\n"},
      {"standard input's file",
       {"--output", "@/out.vdx"},
       "c4dhost_run: --output @/out.vdx: is the input document; nothing exported\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string doc = writeFile(dir / "doc.json", kSmallTree);
    // The link's target is relative and is resolved from the link's own folder, so it leads to the
    // doc.json beside it.
    std::filesystem::create_symlink("doc.json", dir / "out.vdx");
    std::filesystem::create_symlink("doc.json", dir / "f.2.vdx");
    // A hard link is a second name for the same file, so writing through hard.vdx would change the
    // document itself.
    std::filesystem::create_hard_link(dir / "doc.json", dir / "hard.vdx");
    // Puts the test folder's path in place of each mark. It loops because some texts hold two, as
    // the message about the dialog's suffix does, and it takes its text by value so that the table
    // stays as written.
    const auto here = [&](std::string text) {
      for (std::size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, dir.path().string());
      return text;
    };
    // In the standard input case "-" takes the document's place, and the file is handed to runHost
    // as the input to read from.
    std::vector<std::string> args{c.fromStandardInput ? "-" : doc, "--command", "Export"};
    for (const std::string &arg : c.args)
      args.push_back(here(arg));
    const HostRun run = runHost(args, {}, c.fromStandardInput ? doc : "");
    // The command line itself is well formed, so the refusal ends with status 1 and not with the 2
    // of a usage error.
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, here(c.err));
    EXPECT_EQ(run.out, "");
    // The contents are checked as well as the names: an export through one of the links would
    // leave the listing unchanged and still destroy the document.
    EXPECT_EQ(readFile(doc), kSmallTree);
    // The preview and report cases ask for a scene at s.vdx, which is no link and could be
    // written. Its absence shows that all the outputs are checked before the export begins.
    EXPECT_EQ(dir.files(),
              (std::vector<std::string>{"doc.json", "f.2.vdx", "hard.vdx", "out.vdx"}));
  }
  // The report of a refused run says why.
  TempDir dir;
  const std::string doc = writeFile(dir / "doc.json", kSmallTree);
  std::filesystem::create_symlink("doc.json", dir / "out.vdx");
  // The report goes to a path of its own, so it can be written although the scene's path is
  // refused.
  const std::string report = (dir / "r.json").string();
  EXPECT_EQ(runHost({doc, "--command", "Export", "--output", (dir / "out.vdx").string(), "--report",
                     report})
                .exit,
            1);
  const nlohmann::json r = nlohmann::json::parse(readFile(report));
  EXPECT_EQ(r["outcome"], "failed");
  // The same text as on standard error, without the program's name in front and the line end
  // behind.
  EXPECT_EQ(r["reason"],
            "--output " + (dir / "out.vdx").string() + ": is the input document; nothing exported");
  EXPECT_EQ(readFile(doc), kSmallTree);
}

// Each document fails at a different stage of loading: the JSON syntax, a key, a value's type, a
// reference to a point, a reference to a material, and the choice of a loader by extension.
TEST(HostProgram, BadDocumentsAreRefusedWithTheirMessage) {
  struct Case {
    const char *what;
    const char *file;
    std::string text;
    std::string message; // what stderr holds after "c4dhost_run: "
  };
  // Syntax errors are located by line, the others by the path of the value inside the document,
  // such as /objects/0/polygons/0. Several messages stop after the location, which leaves the
  // wording that follows free. In the corner case there is one point, so index 0 is valid while 1
  // and 2 are not.
  const Case cases[] = {
      {"syntax error", "broken.json", R"({ "objects": [ )", "broken.json:1:"},
      {"unknown key", "key.json", R"({ "objects": [ { "type": "null", "colour": 1 } ] })",
       "key.json: /objects/0/colour: unknown key \"colour\""},
      {"wrong value type", "type.json", R"({ "objects": [ { "type": "null", "name": 5 } ] })",
       "type.json: /objects/0/name: "},
      {"corner outside the points", "corner.json",
       R"({ "objects": [ { "type": "polygon", "points": [[0,0,0]], "polygons": [[0, 1, 2]] } ] })",
       "corner.json: /objects/0/polygons/0: "},
      {"dangling material", "material.json",
       R"({ "objects": [ { "type": "polygon", "tags": [ { "type": "texture", "material": "Chrome" } ] } ] })",
       "material.json: /objects/0/tags/0/material: "},
      {"no loader for the extension", "scene.txt", "{}",
       "scene.txt: no loader for \".txt\" files (known: .json; asset files: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir / c.file, c.text);
    const HostRun run = runHost(
        {(dir / c.file).string(), "--command", "Export", "--output", (dir / "out.vdx").string()});
    EXPECT_EQ(run.exit, 1);
    // The message begins with the file's name, so joining it to the folder yields the full path
    // followed by the rest of the text. The join adds a separator in front and leaves the slashes
    // within the message alone.
    const std::string prefix = "c4dhost_run: " + (dir / c.message).string();
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    // No out.vdx may appear: a document that does not load must not leave an empty scene behind.
    EXPECT_EQ(dir.files(), std::vector<std::string>{c.file});
  }
}

// Listing needs no document. The order and the ids are part of what is compared, and scripts may
// pass these ids to --command. "Live sync" is longer than its column, so a single space follows it
// where the shorter names are padded.
TEST(HostProgram, ListsTheRegisteredCommands) {
  const HostRun run = runHost({"--list"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.out, "module net.zentho.trevask8, depends on net.maxon.core.framework "
                     "net.maxon.c4d.cinema.framework\n"
                     "1033591   Render   Render in Trevask  [icon render.png]\n"
                     "1034393   Update   Update Trevask scene  [icon update.png]\n"
                     "1034420   Export   Export to .vdx  [icon export.png]\n"
                     "1034421   Live sync Keep Trevask in sync  [icon livesync.png]\n");
}

// 20999 is one below the 21000 that --version reports. The plugin declines at its first message,
// so neither the --list nor the Export asked for in the same run may take place, and standard
// output stays empty.
TEST(HostProgram, OldHostInterfaceIsRefusedAndNothingRuns) {
  TempDir dir;
  writeFile(dir / "small.json", kSmallTree);
  const HostRun run = runHost({(dir / "small.json").string(), "--host-version", "20999", "--list",
                               "--command", "Export", "--output", (dir / "out.vdx").string()});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "c4dhost_run: the plugin refused to start (answer -3 to the first message; "
                     "host interface version 20999)\n");
  EXPECT_EQ(dir.files(), std::vector<std::string>{"small.json"});
}

TEST(HostProgram, RenderWithoutAnInstallationTellsWhy) {
  TempDir dir;
  writeFile(dir / "small.json", kSmallTree);
  // An empty folder serves as the install root, so the outcome does not depend on whether the
  // machine has an installation.
  std::filesystem::create_directory(dir / "root");
  for (const char *command : {"Render", "Update"}) {
    SCOPED_TRACE(command);
    const HostRun run = runHost({(dir / "small.json").string(), "--command", command,
                                 "--install-root", (dir / "root").string()});
    EXPECT_EQ(run.exit, 1) << run.err;
    // Both commands must give the same reason on both streams: as a sentence with a full stop on
    // the console, and without one after the program's name on standard error.
    const std::string reason = "nothing sent: Failed to connect. Could not get a scene api. Please "
                               "check your Trevask installation";
    EXPECT_EQ(run.out, std::string("Trevask ") + command + ": " + reason + ".\n");
    EXPECT_EQ(run.err, std::string("c4dhost_run: ") + command + ": " + reason + "\n");
  }
}

// --list gives the program something to do that needs no output file, so the runs show the
// selection on its own.
TEST(HostProgram, SelectionOfAnUnknownObjectIsRefused) {
  TempDir dir;
  writeFile(dir / "small.json", kSmallTree);
  // Objects are named by their path from the top, and --select may be repeated; the confirmations
  // come in the order given.
  const HostRun known = runHost(
      {(dir / "small.json").string(), "--select", "Root/Hidden", "--select", "B", "--list"});
  EXPECT_EQ(known.exit, 0) << known.err;
  EXPECT_EQ(known.err, "c4dhost_run: selected Root/Hidden\nc4dhost_run: selected B\n");
  // B exists, but at the top level and not below Root. The whole path has to match, so a known
  // last name does not help, and the run fails instead of selecting the other B.
  const HostRun unknown = runHost({(dir / "small.json").string(), "--select", "Root/B", "--list"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.err, "c4dhost_run: --select Root/B: the document has no such object\n");
}

// A selection that names an object no longer in the document is dropped
// with a warning, for a plain Export as for each reload of --watch, which
// exports again after every change that loads.
TEST(HostProgram, WatchExportsAgainAndAVanishedSelectionIsOnlyAWarning) {
  TempDir dir;
  // The selection stays on "Cube" whatever the object is called, so document("Cube") has a valid
  // selection and document("Box") a vanished one.
  const auto document = [](const char *name) {
    return std::string(R"({ "version": 1, "objects": [ { "type": "polygon", "name": ")") + name +
           R"(", "points": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]] } ],
              "selection": ["Cube"] })";
  };
  const std::string path = (dir / "doc.json").string();
  const std::string scene = (dir / "doc.vdx").string();
  const std::string warning = "Load warning: " + path +
                              ": /selection/0: no object of the tree is named \"Cube\"; left out "
                              "of the selection.\n";
  writeFile(dir / "doc.json", document("Box"));
  // Here the missing name comes from the document's own selection list, not from --select, and so
  // the export goes through with status 0. The warning must be the first thing on the console.
  const HostRun plain = runHost({path, "--command", "Export", "--output", scene});
  EXPECT_EQ(plain.exit, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.out.substr(0, warning.size()), warning) << plain.out;

  // The scene of the plain run is still on disk and holds "Box". Starting the watch with "Cube"
  // lets the callback tell the watch's first export from that older file.
  writeFile(dir / "doc.json", document("Cube"));
  // --watch-reloads 1 ends the watch by itself after one reload. The callback runs while the
  // program does and gets its process id. It polls every 20 ms, for up to 10 s until "Cube"
  // appears and up to 20 s until "Box" does, so a fast machine does not wait and a stuck run does
  // not hang.
  const HostRun watched = runHost(
      {path, "--no-progress", "--command", "Export", "--output", scene, "--watch",
       "--watch-reloads", "1"},
      {}, {}, [&](pid_t pid) {
        // Once the first export is there, the selected object is renamed.
        for (int i = 0; i < 500 && readFile(scene).find("group \"Cube\"") == std::string::npos; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeFile(dir / "doc.json.saving", document("Box"));
        // Renaming within one folder swaps the document in one step. Writing doc.json in place
        // could let the watch read it half written and report an error of its own.
        std::filesystem::rename(dir / "doc.json.saving", dir / "doc.json");
        // A watch that never exports again is ended.
        for (int i = 0; i < 1000 && readFile(scene).find("group \"Box\"") == std::string::npos; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The scene can be complete shortly before the program has printed its report and ended.
        // The pause leaves it time to finish with status 0 before the signal that is meant for a
        // watch that goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(pid, SIGTERM);
      });
  EXPECT_EQ(watched.exit, 0) << watched.out << watched.err;
  EXPECT_NE(watched.out.find(warning), std::string::npos) << watched.out;
  const std::string written = "Trevask Export: scene written to \"" + scene + "\".";
  const auto first = watched.out.find(written);
  ASSERT_NE(first, std::string::npos) << watched.out;
  // Searching again from just past the first match demands a second report line, which proves that
  // the reload exported anew.
  EXPECT_NE(watched.out.find(written, first + 1), std::string::npos) << watched.out;
  EXPECT_NE(readFile(scene).find("group \"Box\""), std::string::npos);
  // The old name must be gone: the second export replaces the scene and does not add to it.
  EXPECT_EQ(readFile(scene).find("group \"Cube\""), std::string::npos);
}

// A material written once per part counts once among the distinct ones, a
// bitmap once per file, a light's emitter as a light; the extent is the box
// of the meshes sent, in the document's frame, and the lights' stand-ins
// have an extent of their own.
TEST(HostProgram, ReportCountsDistinctMaterialsAndFilesAndGivesTheExtent) {
  // The three quadrangles give 6 triangles, and Checker, used by all of them, is counted three
  // times among the 4 materials. The objects are A, B, G, C and Lamp. B, scaled by 2 at x = 100,
  // reaches x = 102 and y = 2, and C takes its z of -10 from its parent G. The box is therefore
  // 102 x 2 x 10. Lamp at y = 300 stays out of it, or its height would be 301.
  TempDir dir;
  writeFile(dir / "counts.json", R"({ "version": 1,
  "materials": [
    { "type": "standard", "name": "Checker", "channels": { "color": true },
      "params": { "color": [0.8, 0.8, 0.8], "color_shader": "/materials/0/shaders/0" },
      "shaders": [ { "type": "bitmap", "params": { "file": "checker.png" } } ] } ],
  "objects": [
    { "type": "polygon", "name": "A", "points": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]],
      "polygons": [[0,1,2,3]], "tags": [ { "type": "texture", "material": "Checker" } ] },
    { "type": "polygon", "name": "B", "position": [100, 0, 0], "scale": [2, 2, 2],
      "points": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]], "polygons": [[0,1,2,3]],
      "tags": [ { "type": "texture", "material": "Checker" } ] },
    { "type": "null", "name": "G", "position": [0, 0, -10], "children": [
      { "type": "polygon", "name": "C", "points": [[0,0,0],[1,0,0],[1,1,0],[0,1,0]],
        "polygons": [[0,1,2,3]], "tags": [ { "type": "texture", "material": "Checker" } ] } ] },
    { "type": "light", "name": "Lamp", "position": [0, 300, 0] } ] })");
  // The bitmap must exist, as a file that is not found raises a warning, which the next test makes
  // use of. An empty one will do for the counts.
  writeFile(dir / "checker.png", "");
  const std::string target = (dir / "counts.vdx").string();
  const HostRun run =
      runHost({(dir / "counts.json").string(), "--command", "Export", "--output", target});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "Trevask Export: scene written to \"" + target +
          "\".\n"
          "  objects 5, meshes 3 (6 triangles), materials 4 (2 distinct), textures "
          "3 (1 file), lights 1, hair objects 0, cameras 0, animation nodes 0, "
          "names shortened 0.\n"
          "  extent 102 x 2 x 10 scene units, from (0, 0, -10) to (102, 2, 0).\n"
          "  extent of the lights 2 x 2 x 2 scene units, from (-1, 299, -1) to (1, 301, 1).\n");
}

TEST(HostProgram, StrictTurnsWarningsIntoAFailure) {
  TempDir dir;
  // gone.png is never created, so the texture cannot be found and the export has exactly one
  // warning.
  writeFile(dir / "tex.json", R"({ "version": 1,
  "materials": [
    { "type": "standard", "name": "M", "channels": { "color": true },
      "params": { "color_shader": "/materials/0/shaders/0" },
      "shaders": [ { "type": "bitmap", "params": { "file": "gone.png" } } ] } ],
  "objects": [ { "type": "polygon", "name": "A", "points": [[0,0,0],[1,0,0],[0,1,0]],
    "polygons": [[0,1,2]], "tags": [ { "type": "texture", "material": "M" } ] } ] })");
  const std::string target = (dir / "tex.vdx").string();
  const std::vector<std::string> args = {(dir / "tex.json").string(), "--command", "Export",
                                         "--output", target};
  const HostRun plain = runHost(args);
  // By default a warning leaves the status at 0 and standard error empty, so a caller that looks
  // only at those two does not notice it. This is the gap that --strict closes.
  EXPECT_EQ(plain.exit, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  // The strict run repeats the plain one with a single option added, target included, so a
  // difference between the two can come from that option alone.
  std::vector<std::string> strictArgs = args;
  strictArgs.push_back("--strict");
  const HostRun strict = runHost(strictArgs);
  EXPECT_EQ(strict.exit, 1);
  // The scene is still written. --strict changes how the run is judged, not what it exports, and
  // it names the kind of warning that was not allowed.
  EXPECT_EQ(strict.err, "c4dhost_run: Export: scene written to \"" + target +
                            "\" (1 warning); --strict counts warnings as a failure (not allowed: "
                            "texture-missing)\n");
  EXPECT_EQ(strict.out, plain.out);
}

TEST(HostProgram, DocumentSizeLimitAndNumberRange) {
  TempDir dir;
  // The text is exactly 15 bytes long, and the limits below are chosen around that. Changing it
  // means changing the byte counts and the column in the expected messages too.
  writeFile(dir / "big.json", R"({"time": 1e309})");
  const std::string path = (dir / "big.json").string();
  // One byte over the limit is refused by size. The complaint is not about the number, so the size
  // is checked before the contents are parsed.
  HostRun run = runHost({path, "--command", "Export", "--max-document-size", "14"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "c4dhost_run: " + path +
                         ": the document is 15 bytes, more than the limit of 14 bytes\n");
  run = runHost({path, "--command", "Export", "--max-document-size", "15"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "c4dhost_run: " + path +
                         ":1:10: number out of range: 1e309 is beyond the range of a double\n");
  // A negative limit is a mistake in the command line, so the status is 2, and the message is
  // about the option and not about the document.
  run = runHost({path, "--command", "Export", "--max-document-size", "-1"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.err, "c4dhost_run: --max-document-size needs a number of bytes\n");
}

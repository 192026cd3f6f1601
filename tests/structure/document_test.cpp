// The document export shared by the three flows: the root group, the scene
// name, the start time, the update selection and the per-export state.
#include "support.h"

#include "Log.h"
#include "files.h"
#include "host_ids.h"

#include <filesystem>

using namespace structtest;
using hostapi::kObjectNull;
using hostapi::kObjectPolygon;

namespace {

const std::string kRootTail = kMirror + "attribute \"source file\" \"source file\"\n";

} // namespace

TEST(ExportDocument, RootGroupIsNamedAfterTheDocument) {
  struct Case {
    const char *fileName;
    const char *sceneName;
  };
  // Only the last extension is cut, so "a.b.c4d" gives "a.b". A name that is all extension gives
  // an empty scene name, and "untitled" stands in just for an empty file name.
  const Case cases[] = {
      {"a.b.c4d", "a.b"}, {"scene", "scene"}, {".c4d", ""}, {"", "untitled"}, // never saved
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fileName);
    Scene scene;
    scene.doc.setFileName(c.fileName);
    EXPECT_EQ(documentSceneName(scene.doc), c.sceneName);
    scene.exporter.exportDocument(&scene.doc);
    // No objects: the root group with its transform and attribute line only.
    EXPECT_EQ(scene.output(), groupOpen(c.sceneName) + kRootTail + "}\n");
  }
}

TEST(ExportDocument, ReadsTheDocumentAtItsStartTimeAndRestoresTheTime) {
  Scene scene;
  scene.doc.setFileName("anim.c4d");
  memhost::MemObject &moving = scene.doc.addObject(kObjectNull, "moving");
  // The two keys give x = 4 at the start time 0.5 and x = 10 at the current time 2.0, so the value
  // in the output tells at which time the scene was read.
  moving.addTrack(hostapi::kDescPosition, hostapi::kDescX).addKey(0.5, 4.0).addKey(2.0, 10.0);
  scene.doc.setStartTime(hostapi::Time(0.5));
  scene.doc.setTime(hostapi::Time(2.0));
  scene.doc.executePasses();
  // Makes sure the passes have moved the object to 10; otherwise the check for it after the export
  // would prove nothing.
  ASSERT_EQ(moving.getRelPos().x, 10.0);

  scene.exporter.exportDocument(&scene.doc);
  const kel::vdx::Node root = scene.parsed();
  const kel::vdx::Node *group = findGroup(root, "moving");
  ASSERT_NE(group, nullptr);
  ASSERT_NE(group->child(kel::vdx::Kind::Transform), nullptr);
  // Element 12 is the x translation, here 4.0 from the key at 0.5.
  EXPECT_EQ(group->child(kel::vdx::Kind::Transform)->numbers.at(12), 4.0);
  EXPECT_EQ(scene.doc.getTime().get(), 2.0);
  // The object's position must follow the restored time, not just the clock: 10 again and not the
  // 4 of the start time.
  EXPECT_EQ(moving.getRelPos().x, 10.0);
}

TEST(ExportDocument, UpdateSelectionFeedsTheUpdateSetAndARenderSendsEverything) {
  memhost::MemDocument doc;
  doc.setFileName("update.c4d");
  memhost::MemObject &parent = doc.addObject(kObjectNull, "parent");
  addTriangle(doc, "child", &parent);
  memhost::MemObject &outside = addTriangle(doc, "outside");
  memhost::MemTag &texture = outside.addTag(hostapi::kTagTexture, "texture");
  // A selected texture tag must not put its object into the update.
  doc.setSelection({&parent, &texture});
  Exporter exporter;

  // Exports into a fresh in-memory writer and returns what was parsed back. Text written while the
  // wrapper is set up is cut off by start, and the exporter's pointer is cleared before the local
  // wrapper goes away.
  auto exportWith = [&](bool updateMode) {
    MemoryFactory factory;
    kel::kelSceneapi_oo wrapper(factory);
    const std::size_t start = factory.text().size();
    exporter.wrapper = &wrapper;
    exporter.updateMode = updateMode;
    exporter.exportDocument(&doc);
    exporter.wrapper = nullptr;
    return testsupport::readBack(factory.text().substr(start));
  };

  const kel::vdx::Node update = exportWith(true);
  // The set holds the selected parent's guid and not that of "child", which is sent because it
  // lies below the parent.
  EXPECT_EQ(exporter.updateSet, std::set<std::uint64_t>{parent.guid()});
  EXPECT_TRUE(meshed(update, "child"));
  EXPECT_FALSE(meshed(update, "outside"));

  // The next render starts over: progress from 0, an empty set, every mesh.
  const kel::vdx::Node render = exportWith(false);
  EXPECT_TRUE(exporter.updateSet.empty());
  EXPECT_TRUE(meshed(render, "child"));
  EXPECT_TRUE(meshed(render, "outside"));
  const auto progress = render.findAll(kel::vdx::Kind::Progress);
  ASSERT_FALSE(progress.empty());
  // A value kept from the update would make the first progress number larger than 0.
  EXPECT_EQ(progress.front()->numbers.at(0), 0.0);
  EXPECT_NEAR(exporter.progressValue, 1.0f, 1e-6f);
}

TEST(ExportDocument, NullDocumentWritesNothing) {
  Scene scene;
  // A left-over value, to show that the progress is reset even when there is no document.
  scene.exporter.progressValue = 0.5f;
  scene.exporter.exportDocument(nullptr);
  EXPECT_EQ(scene.output(), "");
  EXPECT_EQ(scene.exporter.progressValue, 0.0f);
}

TEST(ExportFlow, CancelledSelectorChangesNothingAndAFailedOpenIsReported) {
  memhost::MemHost host;
  hostapi::FunctionTable table{21000, 0, &host};
  hostapi::setFunctionTable(&table);
  memhost::MemDocument doc;
  doc.addObject(kObjectNull, "a");
  Exporter exporter;

  // Set beforehand as a marker: the cancelled run must leave it true, while the run after it, an
  // Export that gets past the selector, turns it off.
  exporter.updateMode = true;
  host.answerSaveCancel();
  EXPECT_TRUE(exporter.runExport(&doc));
  EXPECT_TRUE(exporter.updateMode);
  EXPECT_EQ(exporter.wrapper, nullptr);
  EXPECT_EQ(host.console(),
            std::vector<std::string>{"Trevask Export: cancelled, nothing written."});

  const std::string path = ::testing::TempDir() + "no such folder/scene.vdx";
  host.answerSave(path);
  EXPECT_TRUE(exporter.runExport(&doc));
  EXPECT_FALSE(exporter.updateMode);
  EXPECT_EQ(exporter.wrapper, nullptr);
  EXPECT_TRUE(exporter.report.failed);
  EXPECT_EQ(exporter.report.objects, 0);
  // Shared by two checks: the console line adds a prefix and a full stop to it, the command
  // outcome carries it bare.
  const std::string reason = "nothing written: the scene file \"" + path +
                             "\" could not be opened: No such file or directory";
  EXPECT_EQ(host.console(), (std::vector<std::string>{"Trevask Export: cancelled, nothing written.",
                                                      "Trevask Export: " + reason + "."}));
  using hostapi::CommandOutcome;
  EXPECT_EQ(host.outcomes(), (std::vector<std::pair<CommandOutcome, std::string>>{
                                 {CommandOutcome::Cancelled, "cancelled, nothing written"},
                                 {CommandOutcome::Failed, reason}}));
  EXPECT_EQ(host.statusClears(), 1);
  hostapi::setFunctionTable(nullptr);
}

// Render and Update look for the renderer below the host's install root: with
// an installation of version 9 there (and no live library in it), the live
// link's log lands in that installation's support folder.
TEST(LiveFlow, LooksForTheInstallationBelowTheHostsRoot) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root / "Applications/Trevask9.app/Contents/MacOS");
  const std::filesystem::path support = root / "Library/Application Support/Trevask9";
  std::filesystem::create_directories(support);
  memhost::MemHost host;
  host.setInstallRoot(root.path().string());
  hostapi::FunctionTable table{21000, 0, &host};
  hostapi::setFunctionTable(&table);
  memhost::MemDocument doc;
  doc.addObject(kObjectNull, "a");
  Exporter exporter;
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "Update" : "Render");
    // Closes the log of the round before, so that the next flow has to open one itself; emptying
    // the folder then keeps the Render log from passing for that of Update.
    kel::Output2FILE::close();
    std::filesystem::remove_all(support);
    std::filesystem::create_directories(support);
    EXPECT_TRUE(update ? exporter.runUpdate(&doc) : exporter.runRender(&doc));
    EXPECT_TRUE(exporter.report.failed);
    EXPECT_FALSE(testsupport::listing(support).empty()) << "no log below the host's root";
  }
  kel::Output2FILE::close();
  // A static call, so the link is not tied to this exporter; it is released while the host's table
  // is still registered.
  Exporter::releaseLiveLink();
  hostapi::setFunctionTable(nullptr);
}

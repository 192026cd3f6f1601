// The live sync: which edits put which objects into the update set, that an
// Update of the sync sends only those meshes, and that edits made while an
// Update is under way go with the next one.
#include "support.h"

#include "c4dsync.h"
#include "host_ids.h"

using namespace structtest;
using hostapi::kObjectNull;
using hostapi::kObjectPolygon;

namespace {

// A small stage: a material on "box", inherited by its child "tri"; "side"
// without one.
struct Stage {
  memhost::MemDocument doc;
  memhost::MemMaterial *paint = nullptr;
  memhost::MemObject *group = nullptr, *box = nullptr, *tri = nullptr, *side = nullptr;
  Stage() {
    doc.setFileName("stage.c4d");
    paint = &doc.addMaterial(hostapi::kMaterialStandard, "paint");
    paint->setVector(hostapi::kMatColor, {1, 0, 0});
    group = &doc.addObject(kObjectNull, "group");
    box = &addTriangle(doc, "box", group);
    box->addTag(hostapi::kTagTexture, "texture").setMaterial(paint);
    tri = &addTriangle(doc, "tri", box);
    side = &addTriangle(doc, "side");
  }
};

struct Sent {
  std::vector<SyncChanges> updates;
};

LiveSync recordingSync(Sent &sent) {
  return LiveSync([&sent](hostapi::Document *, const SyncChanges &c) {
    sent.updates.push_back(c);
    return true;
  });
}

} // namespace

TEST(LiveSync, EachKindOfEditPutsTheRightObjectsIntoTheUpdate) {
  struct Case {
    const char *edit;
    void (*apply)(Stage &);
    std::vector<std::string> meshes;
    std::string summary;
  };
  const Case cases[] = {
      {"points",
       [](Stage &s) {
         s.tri->setPoints({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}});
       },
       {"tri"},
       "1 mesh (tri)"},
      {"matrix",
       [](Stage &s) {
         s.group->setPosition({0, 10, 0});
       },
       {},
       "1 transform"},
      {"visibility",
       [](Stage &s) { s.side->setInt(hostapi::kObjRenderVisibility, 1); },
       {},
       "1 visibility change"},
      {"material",
       [](Stage &s) {
         s.paint->setVector(hostapi::kMatColor, {0, 1, 0});
       },
       {"box", "tri"},
       "2 meshes (box, tri)"},
      {"tag",
       [](Stage &s) { s.side->addTag(hostapi::kTagTexture, "t").setMaterial(s.paint); },
       {"side"},
       "1 mesh (side)"},
      {"new object", [](Stage &s) { addTriangle(s.doc, "extra"); }, {"extra"}, "1 mesh (extra)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.edit);
    Stage stage;
    Sent sent;
    LiveSync sync = recordingSync(sent);
    sync.turnOn(&stage.doc);
    EXPECT_FALSE(sync.compare(&stage.doc).any());
    c.apply(stage);
    sync.documentChanged(&stage.doc);
    ASSERT_EQ(sent.updates.size(), 1u);
    EXPECT_EQ(sent.updates[0].meshNames, c.meshes);
    EXPECT_EQ(sent.updates[0].summary(), c.summary);
    // Sent: the same document again changes nothing and sends nothing.
    sync.documentChanged(&stage.doc);
    EXPECT_EQ(sent.updates.size(), 1u);
  }
}

TEST(LiveSync, AHiddenMeshGoesWhenItShowsForTheFirstTime) {
  Stage stage;
  stage.side->setInt(hostapi::kObjEditorVisibility, 1);
  Sent sent;
  LiveSync sync = recordingSync(sent);
  sync.turnOn(&stage.doc);
  stage.side->setInt(hostapi::kObjEditorVisibility, 0);
  sync.documentChanged(&stage.doc);
  ASSERT_EQ(sent.updates.size(), 1u);
  EXPECT_EQ(sent.updates[0].meshNames, std::vector<std::string>{"side"});
  // Hidden and shown again: the renderer has it, nothing more is sent.
  stage.side->setInt(hostapi::kObjEditorVisibility, 1);
  sync.documentChanged(&stage.doc);
  stage.side->setInt(hostapi::kObjEditorVisibility, 0);
  sync.documentChanged(&stage.doc);
  ASSERT_EQ(sent.updates.size(), 3u);
  EXPECT_TRUE(sent.updates[2].meshNames.empty());
}

TEST(LiveSync, EditsDuringAnUpdateGoWithTheNextAndNeverTwoAtOnce) {
  Stage stage;
  int depth = 0, deepest = 0;
  std::vector<SyncChanges> updates;
  LiveSync *self = nullptr;
  LiveSync sync([&](hostapi::Document *doc, const SyncChanges &c) {
    ++depth;
    deepest = std::max(deepest, depth);
    updates.push_back(c);
    if (updates.size() == 1) {
      // The artist edits while the first Update is on its way; the host
      // says so at once.
      stage.side->setPoints({{0, 0, 0}, {3, 0, 0}, {0, 3, 0}});
      self->documentChanged(doc);
    }
    --depth;
    return true;
  });
  self = &sync;
  sync.turnOn(&stage.doc);
  stage.tri->setPoints({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}});
  sync.documentChanged(&stage.doc);
  EXPECT_EQ(deepest, 1);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].meshNames, std::vector<std::string>{"tri"});
  EXPECT_EQ(updates[1].meshNames, std::vector<std::string>{"side"});
}

TEST(LiveSync, ARemovedObjectCountsAndAFailedUpdateTurnsTheSyncOff) {
  memhost::MemHost host;
  hostapi::FunctionTable table{21000, 0, &host};
  hostapi::setFunctionTable(&table);
  Stage before;
  bool deliver = true;
  std::vector<SyncChanges> updates;
  LiveSync sync([&](hostapi::Document *, const SyncChanges &c) {
    updates.push_back(c);
    return deliver;
  });
  sync.turnOn(&before.doc);
  // The document with only its group left, its guid carried as a reload
  // carries it.
  memhost::MemDocument smaller;
  smaller.setFileName("stage.c4d");
  memhost::MemObject &group = smaller.addObject(kObjectNull, "group");
  group.setGuid(before.group->guid());
  sync.documentChanged(&smaller);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].removed, 3); // box, tri and side are gone
  deliver = false;
  addTriangle(smaller, "new").setGuid(99); // a guid no object of the first had
  sync.documentChanged(&smaller);
  EXPECT_FALSE(sync.on());
  const std::string line = host.console().back();
  EXPECT_EQ(line.rfind("Trevask Live sync: off at ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 39), ": the renderer showing \"stage\" is gone.");
  hostapi::setFunctionTable(nullptr);
}

TEST(LiveSync, ASyncUpdateSendsOnlyTheMeshesOfItsSet) {
  Stage stage;
  auto exportWith = [&](const std::set<std::uint64_t> &set) {
    MemoryFactory factory;
    kel::kelSceneapi_oo wrapper(factory);
    const std::size_t start = factory.text().size();
    Exporter exporter;
    exporter.wrapper = &wrapper;
    exporter.updateMode = true;
    exporter.syncMode = true;
    exporter.updateSet = set;
    // The selection does not count in a sync.
    stage.doc.setSelection({stage.side});
    exporter.exportDocument(&stage.doc);
    exporter.wrapper = nullptr;
    return testsupport::readBack(factory.text().substr(start));
  };
  const kel::vdx::Node none = exportWith({});
  EXPECT_TRUE(none.findAll(kel::vdx::Kind::Geometry).empty());
  EXPECT_NE(findGroup(none, "side"), nullptr); // the hierarchy goes whole
  const kel::vdx::Node one = exportWith({stage.tri->guid()});
  EXPECT_EQ(one.findAll(kel::vdx::Kind::Geometry).size(), 1u);
}

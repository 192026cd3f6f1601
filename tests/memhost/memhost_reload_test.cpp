// A document read again from its file: identities kept by path of names (or
// by the document's own guids), and the change counters counted up for what
// really changed, as an edit in the host would.
#include "find_object.h"
#include "memhost_json.h"
#include "memhost_reload.h"
#include "stage_document.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hostapi::kDirtyCache;
using hostapi::kDirtyData;
using hostapi::kDirtyMatrix;

using teststage::Stage;

// EXPECT_TRUE is used because gtest's ASSERT macros need a void function. A failed load therefore
// records the loader's error text and still returns whatever document the result holds.
std::unique_ptr<memhost::MemDocument> load(const Stage &stage) {
  memhost::LoadResult result = memhost::loadDocumentString(stage.json());
  EXPECT_TRUE(result) << result.error;
  return std::move(result.document);
}

using testsupport::findObject;

} // namespace

TEST(Reload, EachEditCountsOnTheRightNodeAndEverythingElseStaysTheSame) {
  // A row with a null object expects all object counters to stay put, and its kind is then not
  // looked at.
  struct Case {
    const char *edit;
    void (*apply)(Stage &);
    const char *object; // the object whose counter moves, or null
    std::uint32_t kind;
    bool material; // the material's counter moves
  };
  const Case cases[] = {
      {"points", [](Stage &s) { s.triX = "20"; }, "Tri", kDirtyData, false},
      {"position", [](Stage &s) { s.groupY = "60"; }, "Group", kDirtyMatrix, false},
      {"material", [](Stage &s) { s.color = "[0, 1, 0]"; }, nullptr, 0, true},
      {"visibility", [](Stage &s) { s.sideVisibility = "1"; }, nullptr, 0, false},
      {"nothing", [](Stage &) {}, nullptr, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.edit);
    // A new stage for each case keeps one edit from leaking into the next, so a counter that moves
    // can only come from this row's edit.
    Stage stage;
    const auto before = load(stage);
    c.apply(stage);
    const auto after = load(stage);
    // The old document goes first and the new one second. The comparisons below are only
    // meaningful after this call, which brings the old guids and counters into the new document.
    memhost::carryOver(*before, *after);
    for (const char *name : {"Group", "Box", "Tri", "Side"}) {
      SCOPED_TRACE(name);
      const memhost::MemObject *was = findObject(*before, name);
      const memhost::MemObject *now = findObject(*after, name);
      ASSERT_TRUE(was && now);
      EXPECT_EQ(now->guid(), was->guid());
      // With four names and three kinds, each row makes twelve comparisons. For "points" only Tri
      // with kDirtyData may differ; the other eleven pairs must be equal. The amount a counter
      // moves by is not fixed.
      for (std::uint32_t kind : {kDirtyData, kDirtyMatrix, kDirtyCache}) {
        // The null test has to come first, since building a std::string from a null pointer is
        // undefined.
        const bool moves = c.object && std::string(c.object) == name && c.kind == kind;
        EXPECT_EQ(now->getDirty(kind) != was->getDirty(kind), moves) << kind;
      }
    }
    EXPECT_EQ(after->materials()[0]->guid(), before->materials()[0]->guid());
    EXPECT_EQ(after->materials()[0]->getDirty(kDirtyData) !=
                  before->materials()[0]->getDirty(kDirtyData),
              c.material);
  }
}

TEST(Reload, NewObjectsGetGuidsNoEarlierNodeHadAndGoneOnesAreCounted) {
  Stage stage;
  const auto before = load(stage);
  // One object leaves and another arrives in the same reload, so a summary that only compared
  // object totals would see no change.
  stage.side = false;
  stage.extra = true;
  const auto after = load(stage);
  const memhost::ReloadSummary summary = memhost::carryOver(*before, *after);
  EXPECT_EQ(summary.added, 1);
  EXPECT_EQ(summary.removed, 1);
  const std::uint64_t extra = findObject(*after, "Extra")->guid();
  // The new guid must lie above the old document's highest, not just differ from the guids still
  // in use. Otherwise Extra could take over the guid of the object that has gone.
  EXPECT_GT(extra, before->highestGuid());
  EXPECT_EQ(findObject(*after, "Box")->guid(), findObject(*before, "Box")->guid());
}

TEST(Reload, GuidsGivenByTheDocumentMatchAcrossARename) {
  const auto before = memhost::loadDocumentString(
      R"({"version": 1, "objects": [{"type": "null", "name": "A", "guid": 7}]})");
  const auto after = memhost::loadDocumentString(
      R"({"version": 1, "objects": [{"type": "null", "name": "B", "guid": 7}]})");
  ASSERT_TRUE(before && after);
  // The paths "A" and "B" do not match, so only guid 7 can pair the two objects. Pairing by path
  // alone would give matched 0 and added 1.
  const memhost::ReloadSummary summary = memhost::carryOver(*before.document, *after.document);
  EXPECT_EQ(summary.matched, 1);
  EXPECT_EQ(summary.added, 0);
  // The name is the object's data.
  EXPECT_NE(after.document->objects()[0]->getDirty(kDirtyData),
            before.document->objects()[0]->getDirty(kDirtyData));
}

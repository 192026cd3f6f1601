// The document parser on its own: the bulk arrays it reads into the side
// table, the elements it hands over while it reads, and where it stops.
#include "memhost_json_parse.h"

#include <gtest/gtest.h>

#include <vector>

using namespace memhost;
using namespace memhost::jsonload;

namespace {

struct Recorder final : ElementSink {
  struct Seen {
    int section;
    std::size_t index;
    std::string name;
  };
  std::vector<Seen> seen;
  void element(int section, const json &j, std::size_t index) override {
    seen.push_back({section, index, j.value("name", "")});
    if (j.contains("refuse"))
      throw Fail{"/refused", "refused here"};
  }
};

TEST(MemHostJsonParse, BulkArraysGoToTheSideTableKeyedByTheirNode) {
  Packed packed;
  DocumentParser parser(nullptr, packed);
  ASSERT_TRUE(parser.parse(R"({"objects": [{"points": [[1, 2, 3], [4, 5, 6]],
                                            "polygons": [[0, 1, 2], [0, 1, 2, 3]],
                                            "mixed": [[1, 2, 3]],
                                            "normals": [[1, 2]]}]})"));
  const json &o = parser.root()["objects"][0];
  // Read into the side table, the JSON array left empty.
  auto points = Packed::take(packed.points, o["points"]);
  ASSERT_TRUE(points);
  EXPECT_TRUE(o["points"].empty());
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[1].y, 5.0);
  auto polygons = Packed::take(packed.polygons, o["polygons"]);
  ASSERT_TRUE(polygons);
  ASSERT_EQ(polygons->size(), 2u);
  // Taken once: a second look finds nothing.
  EXPECT_FALSE(Packed::take(packed.points, o["points"]));
  // A key that is not a bulk array, and a bulk array of the wrong shape,
  // stay in the tree for the loader to read or refuse.
  EXPECT_EQ(o["mixed"].size(), 1u);
  EXPECT_FALSE(Packed::take(packed.normals, o["normals"]));
  ASSERT_EQ(o["normals"].size(), 1u);
  EXPECT_EQ(o["normals"][0].size(), 2u);
}

TEST(MemHostJsonParse, TopLevelElementsAreHandedOverAndDropped) {
  Packed packed;
  Recorder sink;
  DocumentParser parser(&sink, packed);
  ASSERT_TRUE(
      parser.parse(R"({"layers": [{"name": "L"}], "materials": [{"name": "M0"}, {"name": "M1"}],
                               "objects": [{"name": "O", "refuse": 1}, {"name": "P"}]})"));
  ASSERT_EQ(sink.seen.size(), 4u); // after a refusal nothing more is handed over
  EXPECT_EQ(sink.seen[0].section, kLayers);
  EXPECT_EQ(sink.seen[2].name, "M1");
  EXPECT_EQ(sink.seen[2].index, 1u);
  EXPECT_EQ(sink.seen[3].section, kObjects);
  EXPECT_TRUE(parser.root()["materials"].empty());
  // The refusal is kept for the loader, with the list it came from.
  ASSERT_TRUE(parser.streamed().failure);
  EXPECT_EQ(parser.streamed().failure->path, "/refused");
  EXPECT_EQ(parser.streamed().failedSection, kObjects);
}

TEST(MemHostJsonParse, ListsOutOfTheBuildingOrderStopTheStream) {
  Packed packed;
  Recorder sink;
  DocumentParser parser(&sink, packed);
  EXPECT_FALSE(parser.parse(R"({"objects": [{"name": "O"}], "layers": []})"));
  EXPECT_TRUE(parser.outOfOrder());
  // Without a sink the same text is a tree.
  Packed packed2;
  DocumentParser whole(nullptr, packed2);
  EXPECT_TRUE(whole.parse(R"({"objects": [{"name": "O"}], "layers": []})"));
  EXPECT_EQ(whole.root()["objects"].size(), 1u);
}

TEST(MemHostJsonParse, RefusalsNameTheirPlace) {
  Packed packed;
  DocumentParser dup(nullptr, packed);
  EXPECT_FALSE(dup.parse(R"({"objects": [{"name": "a", "name": "b"}]})"));
  EXPECT_FALSE(dup.syntaxError());
  EXPECT_EQ(dup.errorPath(), "/objects/0/name");
  EXPECT_EQ(dup.error(), "duplicate key \"name\"");

  const std::string bad = "{\n  \"a\": [1,\n  ]}";
  DocumentParser syntax(nullptr, packed);
  EXPECT_FALSE(syntax.parse(bad));
  ASSERT_TRUE(syntax.syntaxError());
  EXPECT_EQ(placedAt("d.json", bad, syntax.errorOffset(), "x"), "d.json:3:3: x");
}

} // namespace

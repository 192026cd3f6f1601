#include "memhost.h"

#include <gtest/gtest.h>

using namespace memhost;
namespace ids = hostapi;

namespace {

// A cube of 8 points and 6 quadrangles under a null, with a texture tag.
struct CubeDoc {
  MemDocument doc;
  MemObject *null = nullptr;
  MemObject *cube = nullptr;
  MemMaterial *mat = nullptr;

  CubeDoc() {
    null = &doc.addObject(kNodeNull, "Group");
    null->setPosition({10, 0, 0});
    cube = &null->addChild(ids::kObjectPolygon, "Cube");
    cube->setPoints({{-1, -1, -1},
                     {1, -1, -1},
                     {1, 1, -1},
                     {-1, 1, -1},
                     {-1, -1, 1},
                     {1, -1, 1},
                     {1, 1, 1},
                     {-1, 1, 1}});
    cube->setPolygons(
        {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 3, 7, 4}});
    mat = &doc.addMaterial(ids::kMaterialStandard, "Mat");
    mat->setChannel(0, true).setVector(2100, {1, 0, 0});
    cube->addTag(ids::kTagTexture, "Texture").setMaterial(mat);
  }
};

} // namespace

TEST(MemHostSmoke, TreeReadsBackThroughTheHostInterface) {
  CubeDoc c;
  const hostapi::Document &doc = c.doc;
  ASSERT_TRUE(c.doc.validate().empty()) << formatErrors(c.doc.validate());

  hostapi::Object *top = doc.firstObject();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->getName().bytes(), "Group");
  EXPECT_EQ(top->next(), nullptr);
  hostapi::Object *cube = top->down();
  ASSERT_NE(cube, nullptr);
  EXPECT_EQ(cube->getType(), ids::kObjectPolygon);
  EXPECT_EQ(cube->pointCount(), 8);
  EXPECT_EQ(cube->polygonCount(), 6);
  EXPECT_EQ(cube->createCornerNormals(), nullptr);
  EXPECT_NE(cube->guid(), top->guid());
  EXPECT_EQ(cube->getMg().off, (hostapi::Vector{10, 0, 0}));

  hostapi::Tag *tag = cube->firstTag();
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->getType(), ids::kTagTexture);
  ASSERT_EQ(tag->material(), c.mat);
  EXPECT_TRUE(tag->material()->channelEnabled(0));
  hostapi::Vector colour;
  EXPECT_TRUE(tag->material()->getVector(2100, colour));
  EXPECT_EQ(colour, (hostapi::Vector{1, 0, 0}));
  std::int32_t vis = 7;
  EXPECT_FALSE(cube->getInt(ids::kObjEditorVisibility, vis));
  EXPECT_EQ(vis, 0);
}

TEST(MemHostSmoke, PolygonCornerOutsideThePointsIsReported) {
  CubeDoc c;
  c.cube->polygonData()[4].c = 8;
  auto errors = c.doc.validate();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, "/objects/0/children/0/polygons/4");
}

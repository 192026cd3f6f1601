// The importer on models of the installed asset test corpus that nobody here
// wrote: the host application's own Collada file and an area light. Skipped
// when the corpus is not installed.
#include "support.h"

#include "host_ids.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace assettest;

namespace {

TEST(CorpusModels, TheHostApplicationsColladaFileKeepsItsHierarchy) {
  REQUIRE_CORPUS("Collada/Cinema4D.dae");
  auto doc = importOk(corpus("Collada/Cinema4D.dae"), nullptr, fileScale());
  ASSERT_TRUE(doc);
  // Three polygon objects at the top, named and placed as in the file
  // (cone, sphere and cube), each with its material; the file holds no
  // cameras and no lights.
  ASSERT_EQ(doc->objects().size(), 3u);
  const char *names[] = {"Kegel", "Kugel", "W\xc3\xbcrfel"};
  const hostapi::Vector offsets[] = {{0, 0, -210.63}, {214.019, 0, 0}, {0, 0, 0}};
  const int polygons[] = {756, 528, 12};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const memhost::MemObject &o = *doc->objects()[static_cast<std::size_t>(i)];
    EXPECT_EQ(o.name(), names[i]);
    EXPECT_EQ(o.getType(), hostapi::kObjectPolygon);
    expectNear(o.getMl().off, offsets[i], 1e-4);
    EXPECT_EQ(o.polygonCount(), polygons[i]);
    const auto textures = tagsOf(o, hostapi::kTagTexture);
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0]->materialData()->name(), "Mat");
    EXPECT_TRUE(o.createCornerNormals());
  }
}

TEST(CorpusModels, AreaLightsKeepTheirSize) {
  REQUIRE_CORPUS("BLEND/AreaLight_269.blend");
  assetimport::ImportStats stats;
  auto doc = importOk(corpus("BLEND/AreaLight_269.blend"), &stats);
  ASSERT_TRUE(doc);
  int areas = 0;
  for (const memhost::MemObject *o : doc->objects()) {
    std::int32_t kind = -1;
    if (o->getType() != hostapi::kObjectLight || !o->getInt(hostapi::kLightKind, kind) ||
        kind != hostapi::kLightKindArea)
      continue;
    ++areas;
    double x = 0, y = 0, z = -1;
    EXPECT_TRUE(o->getFloat(hostapi::kLightAreaSizeX, x));
    EXPECT_TRUE(o->getFloat(hostapi::kLightAreaSizeY, y));
    EXPECT_TRUE(o->getFloat(hostapi::kLightAreaSizeZ, z));
    EXPECT_GT(x, 0);
    EXPECT_GT(y, 0);
    EXPECT_EQ(z, 0);
  }
  EXPECT_GE(areas, 1);
}

TEST(CorpusModels, ModelsWithFaultsTheDocumentDoesWithoutImportWhatIsValid) {
  struct Case {
    const char *model;
    std::size_t polygons, lights;
    const char *warning; // among the import's warnings
  };
  const Case cases[] = {
      {"OpenGEX/collada.ogex", 6722, 3,
       "3 lights belong to no node of the scene graph (\"light3\", \"light1\", \"light2\"); placed "
       "at the top level"},
      {"OpenGEX/camera.ogex", 12, 1,
       "1 light belongs to no node of the scene graph (\"light1\"); placed at the top level"},
      {"OpenGEX/light_issue1262.ogex", 0, 3,
       "3 lights belong to no node of the scene graph ((unnamed), (unnamed), (unnamed)); placed "
       "at the top level"},
      {"RAW/WithColor.raw", 4, 0, "1 null node of the scene graph left out"},
      {"RAW/WithTexture.raw", 7, 0, "2 null nodes of the scene graph left out"},
      {"STL/triangle_with_empty_solid.stl", 1, 0, "mesh \"emptySolid\" has no vertices; left out"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    if (!std::filesystem::exists(corpus(c.model)))
      continue;
    assetimport::ImportStats stats;
    auto doc = importOk(corpus(c.model), &stats);
    ASSERT_TRUE(doc);
    EXPECT_EQ(stats.polygons, c.polygons);
    EXPECT_EQ(stats.lights, c.lights);
    EXPECT_NE(std::find(stats.warnings.begin(), stats.warnings.end(), c.warning),
              stats.warnings.end());
  }
}

TEST(CorpusModels, AReaderThatCrashesOnADamagedFileCostsARefusal) {
  REQUIRE_CORPUS("MD5/SimpleCube.md5mesh");
  // The library's MD5 reader crashes on the first half of this model (under
  // the address sanitizer the crash ends the process with a status instead
  // of the signal).
  std::ifstream in(corpus("MD5/SimpleCube.md5mesh"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TempDir dir;
  const std::string path = write(dir / "bad_half.md5mesh", whole.substr(0, whole.size() / 2));
  const assetimport::ImportResult r = assetimport::importAsset(path);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error.rfind("cannot import \"" + path +
                              "\": the asset library ended abnormally while reading the file (",
                          0),
            0u)
      << r.error;
}

} // namespace

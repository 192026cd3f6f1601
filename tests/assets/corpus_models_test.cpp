// The importer on models of the installed asset test corpus that nobody here
// wrote: the host application's own Collada file and an area light. Skipped
// when the corpus is not installed.
#include "support.h"

#include "host_ids.h"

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

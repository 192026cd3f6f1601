// The asset importer on small files the tests write: hierarchy and matrices,
// polygon splitting, materials and selections, UVW and normals, cameras,
// lights, animation keys, bounds, refusals and progress.
#include "support.h"
#include "workers.h"

#include "host_ids.h"
#include "hostmath.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace assettest;
using hostapi::Matrix;
using hostapi::Vector;

namespace {

// Most tests here write a small model into a temporary folder, import it, and compare the
// in-memory document with values worked out by hand. Models that must load go through importOk,
// which can also hand back statistics; refusals call importAsset directly and compare the error
// text, which names the path. Two conventions run through the expected values: z changes sign
// between file and host, and a polygon's corners run in reverse. With default options the file is
// read in a child process, which the timeout and parent-death tests build on; describe and
// contents flatten a document so that whole imports can be compared.
constexpr double kPi = 3.14159265358979323846;

// What the asset library itself says about a file it refuses.
std::string libraryReason(const std::string &path) {
  // The flags are 0, so no post-processing step runs and the text is what the format's reader
  // itself reports. The returned std::string copies the message before the local importer, which
  // owns it, is destroyed.
  Assimp::Importer importer;
  EXPECT_EQ(importer.ReadFile(path, 0), nullptr) << path;
  return importer.GetErrorString();
}

// ------------------------------------------------------------ rotations

TEST(Rotation, AxesGiveBackTheAnglesOfOrderSix) {
  // The pitch (y) of every case lies strictly inside +-pi/2, and heading and bank inside +-pi.
  // Within those ranges a matrix has one set of angles, so the result can be compared with the
  // input component by component. A case outside them could come back as other, equally valid
  // angles and fail.
  const Vector cases[] = {{0, 0, 0},        {0.3, 0, 0},      {0, -0.7, 0},    {0, 0, 1.2},
                          {0.5, 0.4, -0.3}, {-2.5, 1.2, 3.0}, {3.0, -1.5, 0.1}};
  for (const Vector &v : cases) {
    SCOPED_TRACE(testing::Message() << v.x << " " << v.y << " " << v.z);
    const Vector r = assetimport::rotationFromAxes(hostmath::axisRotations(v, 6));
    expectNear(r, v, 1e-9);
  }
  // Straight up: the bank folds into the heading, the matrix stays.
  const Matrix up = hostmath::axisRotations({0.4, kPi / 2, 0.3}, 6);
  // At a pitch of pi/2 heading and bank turn about the same axis, so the matrix no longer tells
  // them apart and many angle pairs fit. The angles are therefore turned back into a matrix and
  // the matrices compared.
  expectNear(hostmath::axisRotations(assetimport::rotationFromAxes(up), 6), up, 1e-9);
}

// The first argument is the rotation to express, the second the key before it. The result must be
// the same orientation, written with the angles that lie closest to that key, so that
// interpolation between the two keys takes the short way.
TEST(Rotation, NearestEquivalentFollowsThePreviousKey) {
  // Across the +-pi seam the heading keeps going instead of jumping back.
  const Vector r = assetimport::nearestRotation({-3.1, 0, 0}, {3.1, 0, 0});
  // -3.1 + 2 pi is about 3.183, only 0.083 past the previous 3.1, whereas the plain -3.1 would be
  // 6.2 away and make the object spin almost a full turn between two keys.
  EXPECT_NEAR(r.x, -3.1 + 2 * kPi, 1e-12);
  // The other solution (h + pi, pi - p, b + pi) when it lies nearer.
  const Vector other =
      assetimport::nearestRotation({0.1, 0.2, 0.3}, {0.1 + kPi, kPi - 0.2, 0.3 + kPi});
  // Adding full turns cannot help here: heading and bank are each pi away from the previous key
  // and stay so. The flipped solution hits the key exactly, so it has to win.
  expectNear(other, {0.1 + kPi, kPi - 0.2, 0.3 + kPi}, 1e-12);
  // Confirms that the flipped angles are not merely near the key but describe the orientation that
  // was passed in.
  expectNear(hostmath::axisRotations(other, 6), hostmath::axisRotations({0.1, 0.2, 0.3}, 6), 1e-12);
}

// ------------------------------------------------------------ OBJ

TEST(Obj, LargerPolygonsBecomeAFanOfQuadranglesClosedByATriangle) {
  TempDir dir;
  // For the pentagon the reversed corners run 0 4 3 2 1. The fan keeps corner 0, takes 4 3 2 for
  // the quadrangle, and closes with 0 2 1, whose last corner is repeated. The hexagon runs 5 10 9
  // 8 7 6 and divides evenly into 5 10 9 8 and 5 8 7 6.
  const std::string path = write(dir / "fan.obj", "o Poly\n"
                                                  "v 0 0 1\nv 1 0 1\nv 2 1 1\nv 1 2 1\nv 0 1 1\n"
                                                  "v 5 0 2\nv 6 0 2\nv 7 1 2\nv 6 2 2\nv 5 2 2\n"
                                                  "v 4 1 2\n"
                                                  "f 1 2 3 4 5\n"
                                                  "f 6 7 8 9 10 11\n"
                                                  "f 1 2 3\n");
  auto doc = importOk(path);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->objects().size(), 1u);
  const memhost::MemObject &poly = *doc->objects()[0];
  EXPECT_EQ(poly.name(), "Poly");
  EXPECT_EQ(poly.getType(), hostapi::kObjectPolygon);
  // One point per corner as the file's reader gives them (no welding), z
  // mirrored into the host's frame.
  ASSERT_EQ(poly.pointCount(), 14);
  // Point numbers follow the corners of the faces, not the v lines: the pentagon takes 0 to 4, the
  // hexagon 5 to 10 and the triangle 11 to 13, 14 in all. Point 7 is thus the hexagon's third
  // corner, the file's vertex 8 at (7, 1, 2).
  expectNear(poly.points()[0], {0, 0, -1});
  expectNear(poly.points()[7], {7, 1, -2});
  // Corners run reversed (the mirror turns the winding); the pentagon is a
  // quadrangle and a triangle, the hexagon two quadrangles, the triangle
  // keeps c equal to d.
  EXPECT_EQ(polygons(poly),
            (std::vector<Poly>{
                {0, 4, 3, 2}, {0, 2, 1, 1}, {5, 10, 9, 8}, {5, 8, 7, 6}, {11, 13, 12, 12}}));
}

TEST(Obj, AConcaveQuadrangleIsTurnedSoThatTheHostsSplitRunsInsideIt) {
  // The host splits a quadrangle (a, b, c, d) along b-d. An arrowhead whose
  // inner corner comes first is turned by one corner; a convex quadrangle
  // and one whose inner corner is already at b or d stay as they come.
  TempDir dir;
  const std::string path = write(dir / "arrows.obj", "o Arrows\n"
                                                     "v 1 1 0\nv 2 3 0\nv 0 0 0\nv 2 1 0\n"
                                                     "v 2 1 1\nv 1 1 1\nv 2 3 1\nv 0 0 1\n"
                                                     "v 0 0 2\nv 1 0 2\nv 1 1 2\nv 0 1 2\n"
                                                     "f 1 2 3 4\n"
                                                     "f 5 6 7 8\n"
                                                     "f 9 10 11 12\n");
  auto doc = importOk(path);
  ASSERT_TRUE(doc);
  // In the first face the inner corner is point 0. Reversed it would read 0 3 2 1, and the split
  // from 3 to 1 would run outside the shape; turned by one to 1 0 3 2, the split runs from 0 to 2.
  // The second face reversed, 4 7 6 5, already has its inner corner 5 at d, and the third is a
  // square.
  EXPECT_EQ(polygons(*doc->objects()[0]),
            (std::vector<Poly>{{1, 0, 3, 2}, {4, 7, 6, 5}, {8, 11, 10, 9}}));
}

TEST(Obj, SeveralMaterialsOnOneObjectBecomeSelectionsWithRestrictedTextureTags) {
  TempDir dir;
  std::filesystem::create_directory(dir / "tex");
  // The map path uses a backslash, yet the shader must later name tex/red.png below the model's
  // folder. No image is written, just its name. Blue has a black specular colour, which is what
  // leaves its specular channel off.
  write(dir / "scene.mtl", "newmtl Red\nKd 1 0 0\nKs 0.5 0.25 0.125\nmap_Kd tex\\red.png\n"
                           "newmtl Blue\nKd 0 0 1\nKs 0 0 0\n");
  // OBJ numbers vertices through the whole file, so Single's face can use vertices 1 and 2 of Box
  // besides its own vertex 5. Box has its faces grouped by material: polygons 0 and 1 are Red,
  // polygon 2 is Blue.
  const std::string path = write(dir / "scene.obj", "mtllib scene.mtl\n"
                                                    "o Box\n"
                                                    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                                    "usemtl Red\n"
                                                    "f 1 2 3 4\nf 1 2 3\n"
                                                    "usemtl Blue\n"
                                                    "f 1 3 4\n"
                                                    "o Single\n"
                                                    "v 5 5 5\n"
                                                    "usemtl Blue\n"
                                                    "f 1 2 5\n");
  auto doc = importOk(path);
  ASSERT_TRUE(doc);
  const memhost::MemObject *box = find(*doc, "Box");
  ASSERT_TRUE(box);
  ASSERT_EQ(box->polygonCount(), 3);

  // One selection per material, each with the polygons of that material.
  const auto selections = tagsOf(*box, hostapi::kTagPolygonSelection);
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0]->name(), "Red");
  // Ranges include both ends: {0, 1} means two polygons, and {2, 2} further down means the single
  // polygon 2.
  EXPECT_EQ(selections[0]->selectionData().ranges,
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 1}}));
  EXPECT_EQ(selections[1]->name(), "Blue");
  EXPECT_EQ(selections[1]->selectionData().ranges,
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{2, 2}}));
  // A texture tag per material, restricted to its selection, mapping UVW
  // at one tile without offset, wrapping.
  const auto textures = tagsOf(*box, hostapi::kTagTexture);
  ASSERT_EQ(textures.size(), 2u);
  ASSERT_TRUE(textures[0]->materialData());
  EXPECT_EQ(textures[0]->materialData()->name(), "Red");
  EXPECT_EQ(text(*textures[0], hostapi::kTexRestriction), "Red");
  EXPECT_EQ(text(*textures[1], hostapi::kTexRestriction), "Blue");
  std::int32_t projection = 0, wrap = 0;
  // The offset starts at -1 because the expected value is 0; a variable starting at 0 would match
  // even if nothing had been stored in it.
  double tilesU = 0, tilesV = 0, offsetU = -1;
  EXPECT_TRUE(textures[0]->getInt(hostapi::kTexProjection, projection));
  EXPECT_TRUE(textures[0]->getInt(hostapi::kTexWrap, wrap));
  EXPECT_TRUE(textures[0]->getFloat(hostapi::kTexTilesU, tilesU));
  EXPECT_TRUE(textures[0]->getFloat(hostapi::kTexTilesV, tilesV));
  EXPECT_TRUE(textures[0]->getFloat(hostapi::kTexOffsetU, offsetU));
  EXPECT_EQ(projection, hostapi::kProjectionUVW);
  EXPECT_EQ(wrap, 1);
  EXPECT_EQ(tilesU, 1.0);
  EXPECT_EQ(tilesV, 1.0);
  EXPECT_EQ(offsetU, 0.0);

  // An object of one material: one unrestricted tag, no selection.
  const memhost::MemObject *single = find(*doc, "Single");
  // A single material covers every polygon, so neither a selection nor a restriction is needed;
  // both would have to agree by name, as they do on Box.
  ASSERT_TRUE(single);
  EXPECT_TRUE(tagsOf(*single, hostapi::kTagPolygonSelection).empty());
  const auto singleTextures = tagsOf(*single, hostapi::kTagTexture);
  ASSERT_EQ(singleTextures.size(), 1u);
  EXPECT_EQ(singleTextures[0]->materialData()->name(), "Blue");
  EXPECT_EQ(text(*singleTextures[0], hostapi::kTexRestriction), "");

  // Standard materials: colour channel with colour and brightness, the
  // specular channel only with a specular colour, the diffuse map as a
  // bitmap shader linked from the colour channel, its path from the model's
  // folder.
  memhost::MemMaterial *red = textures[0]->materialData();
  EXPECT_EQ(red->getType(), hostapi::kMaterialStandard);
  EXPECT_TRUE(red->channelEnabled(hostapi::kChannelColor));
  Vector v;
  double brightness = 0;
  EXPECT_TRUE(red->getVector(hostapi::kMatColor, v));
  expectNear(v, {1, 0, 0});
  EXPECT_TRUE(red->getFloat(hostapi::kMatColorBrightness, brightness));
  EXPECT_EQ(brightness, 1.0);
  EXPECT_TRUE(red->channelEnabled(hostapi::kChannelSpecular));
  EXPECT_TRUE(red->getVector(hostapi::kMatSpecularColor, v));
  expectNear(v, {0.5, 0.25, 0.125});
  ASSERT_EQ(red->shaders().size(), 1u);
  const memhost::MemShader &bitmap = *red->shaders()[0];
  EXPECT_EQ(bitmap.getType(), hostapi::kShaderBitmap);
  hostapi::Filename file;
  EXPECT_TRUE(bitmap.getFilename(hostapi::kShaderBitmapFile, file));
  EXPECT_EQ(file.path(), (std::filesystem::absolute(dir.path()) / "tex" / "red.png").string());
  hostapi::Node *linked = nullptr;
  // The link is resolved through the document and must give the very shader object the material
  // owns, so the addresses are compared rather than the contents.
  EXPECT_TRUE(red->getLink(hostapi::kMatColorShader, doc.get(), linked));
  EXPECT_EQ(linked, &bitmap);

  memhost::MemMaterial *blue = textures[1]->materialData();
  EXPECT_FALSE(blue->channelEnabled(hostapi::kChannelSpecular));
  EXPECT_TRUE(blue->shaders().empty());
}

TEST(Obj, TextureCoordinatesAndNormalsFollowTheHostCorners) {
  TempDir dir;
  const std::string path = write(dir / "quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                                   "vt 0.1 0.2\nvt 0.3 0.4\nvt 0.5 0.6\n"
                                                   "vt 0.7 0.8\n"
                                                   "vn 0 0.6 0.8\n"
                                                   "f 1/1/1 2/2/1 3/3/1 4/4/1\n");
  auto doc = importOk(path);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->objects().size(), 1u);
  const memhost::MemObject &quad = *doc->objects()[0];
  ASSERT_EQ(polygons(quad), (std::vector<Poly>{{0, 3, 2, 1}}));

  // UVW per host corner (a, b, c, d = file corners 1, 4, 3, 2), v running
  // downwards as in the host.
  const auto uvw = tagsOf(quad, hostapi::kTagUVW);
  ASSERT_EQ(uvw.size(), 1u);
  ASSERT_EQ(uvw[0]->uvwCount(), 1);
  hostapi::UVWCorners c;
  uvw[0]->getUVW(0, c);
  // Corner b is point 3, the file's fourth corner, with coordinates (0.7, 0.8); as v runs
  // downwards it becomes 1 - 0.8 = 0.2. In the same way c takes 0.6 to 0.4 and d takes 0.4 to 0.6,
  // while u stays as written.
  expectNear(c.a, {0.1, 0.8, 0}, 1e-6);
  expectNear(c.b, {0.7, 0.2, 0}, 1e-6);
  expectNear(c.c, {0.5, 0.4, 0}, 1e-6);
  expectNear(c.d, {0.3, 0.6, 0}, 1e-6);

  // Per-corner normals, mirrored like the points; no normal tag.
  auto normals = quad.createCornerNormals();
  ASSERT_TRUE(normals);
  ASSERT_EQ(normals->count(), 4);
  for (int i = 0; i < 4; ++i) {
    // The file's normal (0, 0.6, 0.8) changes the sign of z along with the points. The stored
    // values are single precision, hence the comparison within float rounding.
    EXPECT_FLOAT_EQ(normals->data()[i].y, 0.6f);
    EXPECT_FLOAT_EQ(normals->data()[i].z, -0.8f);
  }
  EXPECT_TRUE(tagsOf(quad, hostapi::kTagNormal).empty());
}

// ------------------------------------------------------------ PLY

TEST(Ply, BadAndDegenerateFacesAreHandledWithoutLosingCorners) {
  TempDir dir;
  // The four faces are chosen so that corner count alone does not tell what they become: two have
  // four corners but collapse in different ways, one has too few for a polygon, and the last is an
  // ordinary triangle that shows nothing after them was lost.
  const std::string path = write(dir / "faces.ply", "ply\nformat ascii 1.0\n"
                                                    "element vertex 6\n"
                                                    "property float x\nproperty float y\n"
                                                    "property float z\n"
                                                    "element face 4\n"
                                                    "property list uchar int vertex_indices\n"
                                                    "end_header\n"
                                                    "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0.5 1.5 0\n"
                                                    "2 2 2\n"
                                                    "4 0 1 1 2\n" // would read as a triangle
                                                    "4 5 5 5 5\n" // one point on every corner
                                                    "2 0 1\n"     // a line
                                                    "3 0 1 2\n");
  assetimport::ImportStats stats;
  auto doc = importOk(path, &stats);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->objects().size(), 1u);
  // Points shared as in the file; the first quadrangle turned so that its
  // third and fourth corners differ, the collapsed one written as two
  // triangles, the line left out. (A face with a corner outside the mesh
  // is refused by the library's validation: see the refusals.)
  EXPECT_EQ(doc->objects()[0]->pointCount(), 6);
  // Reversed, the first face reads 0 2 1 1, which the host would take for a triangle since c
  // equals d; starting one corner later gives 2 1 1 0 and keeps all four. The face of four equal
  // corners still yields its 4 - 2 = 2 triangles. The last face becomes 0 2 1 with the final
  // corner repeated.
  EXPECT_EQ(polygons(*doc->objects()[0]),
            (std::vector<Poly>{{2, 1, 1, 0}, {5, 5, 5, 5}, {5, 5, 5, 5}, {0, 2, 1, 1}}));
  EXPECT_EQ(stats.warnings,
            std::vector<std::string>{"node \"faces\": 1 points and lines left out (no polygons)"});
}

// ------------------------------------------------------------ glTF

// A glTF scene: a parent with translation, rotation and scale; a child with a
// matrix and a triangle mesh; an animated grandchild; a camera; three lights.
std::string gltfScene() {
  // These arrays are joined in this order into one buffer, and the bufferViews below hold their
  // byte offsets as literals: 36 bytes of positions, 8 of times, 24 of translations, 32 of
  // rotations and 24 of scales start at 0, 36, 44, 68 and 100. Changing the size or order of one
  // array means changing those offsets too.
  const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::vector<float> times = {0, 1};
  const std::vector<float> translations = {0, 0, 0, 1, 2, 3};
  // Quaternions in glTF are stored x, y, z, w. The first is no rotation; the second has sine and
  // cosine of 45 degrees in y and w, a turn of 90 degrees about y.
  const std::vector<float> rotations = {0, 0, 0, 1, 0, 0.70710678f, 0, 0.70710678f};
  const std::vector<float> scales = {1, 1, 1, 2, 3, 4};
  const std::string data = bytesOf(positions) + bytesOf(times) + bytesOf(translations) +
                           bytesOf(rotations) + bytesOf(scales);
  std::ostringstream g;
  // Node 1 hangs below node 0 and node 2 below node 1, so the scene lists just the five roots.
  // Node matrices are stored column by column. The buffer is embedded as base64, which lets the
  // model stand as a single file.
  g << R"({"asset":{"version":"2.0"},"scene":0,
"scenes":[{"nodes":[0,3,4,5,6]}],
"nodes":[
 {"name":"Parent","translation":[1,2,3],"rotation":[0,0.38268343,0,0.92387953],"scale":[2,2,2],"children":[1]},
 {"name":"Child","matrix":[1,0,0,0, 0,0,1,0, 0,-1,0,0, 4,5,6,1],"mesh":0,"children":[2]},
 {"name":"Spinner"},
 {"name":"Eye","camera":0,"translation":[0,1,5]},
 {"name":"Bulb","translation":[0,3,0],"extensions":{"KHR_lights_punctual":{"light":0}}},
 {"name":"Spot","extensions":{"KHR_lights_punctual":{"light":1}}},
 {"name":"Sun","extensions":{"KHR_lights_punctual":{"light":2}}}],
"meshes":[{"name":"Tri","primitives":[{"attributes":{"POSITION":0},"material":0}]}],
"materials":[{"name":"Paint","pbrMetallicRoughness":{"baseColorFactor":[0.2,0.4,0.6,1]}}],
"cameras":[{"type":"perspective","perspective":{"yfov":0.5,"aspectRatio":2,"znear":0.1}}],
"extensionsUsed":["KHR_lights_punctual"],
"extensions":{"KHR_lights_punctual":{"lights":[
 {"name":"Bulb","type":"point","color":[1,0.5,0.25],"intensity":2},
 {"name":"Spot","type":"spot","spot":{}},
 {"name":"Sun","type":"directional","color":[0.5,0.5,0.5]}]}},
"animations":[{"channels":[
 {"sampler":0,"target":{"node":2,"path":"translation"}},
 {"sampler":1,"target":{"node":2,"path":"rotation"}},
 {"sampler":2,"target":{"node":2,"path":"scale"}}],
 "samplers":[{"input":1,"output":2},{"input":1,"output":3},{"input":1,"output":4}]}],
"buffers":[{"byteLength":)"
    << data.size() << R"(,"uri":"data:application/octet-stream;base64,)" << base64(data) << R"("}],
"bufferViews":[
 {"buffer":0,"byteOffset":0,"byteLength":36},
 {"buffer":0,"byteOffset":36,"byteLength":8},
 {"buffer":0,"byteOffset":44,"byteLength":24},
 {"buffer":0,"byteOffset":68,"byteLength":32},
 {"buffer":0,"byteOffset":100,"byteLength":24}],
"accessors":[
 {"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
 {"bufferView":1,"componentType":5126,"count":2,"type":"SCALAR","min":[0],"max":[1]},
 {"bufferView":2,"componentType":5126,"count":2,"type":"VEC3"},
 {"bufferView":3,"componentType":5126,"count":2,"type":"VEC4"},
 {"bufferView":4,"componentType":5126,"count":2,"type":"VEC3"}]})";
  return g.str();
}

// Imports the scene of gltfScene anew for each test, so a test may change the document, as the one
// that sets the time does. path_ and its folder are kept as members because one test imports the
// same file again.
class Gltf : public testing::Test {
protected:
  void SetUp() override {
    path_ = write(dir_ / "scene.gltf", gltfScene());
    doc_ = importOk(path_, nullptr, fileScale());
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can use
    // doc_ without checking it.
    ASSERT_TRUE(doc_);
  }
  // Finds an object by name and records a failure if there is none. Because it returns a
  // reference, a missing name gets a fresh null object from a static document instead of a null
  // pointer: the test goes on, reports its other mismatches and does not crash.
  const memhost::MemObject &object(const std::string &name) {
    const memhost::MemObject *o = find(*doc_, name);
    EXPECT_TRUE(o) << name;
    static memhost::MemDocument empty;
    return o ? *o : empty.addObject(hostapi::kObjectNull);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<memhost::MemDocument> doc_;
};

TEST_F(Gltf, HierarchyKeepsLocalMatricesInTheHostFrame) {
  // The reader's root container is left out: the scene's nodes are the
  // top-level objects, in order.
  ASSERT_EQ(doc_->objects().size(), 5u);
  EXPECT_EQ(doc_->objects()[0]->name(), "Parent");
  EXPECT_EQ(doc_->fileName(), "scene.gltf");
  EXPECT_EQ(doc_->folder(), std::filesystem::absolute(dir_.path()).lexically_normal().string());

  // Parent: 45 degrees about y, scale 2, at (1, 2, 3); in the host (z
  // mirrored) the heading is the same angle and the offset (1, 2, -3).
  const memhost::MemObject &parent = object("Parent");
  EXPECT_EQ(parent.getType(), hostapi::kObjectNull);
  const double c = std::cos(kPi / 4) * 2, s = std::sin(kPi / 4) * 2;
  // Turned by 45 degrees about y, the file's x axis is (0.707, 0, -0.707). Doubling it and
  // changing the sign of z gives (c, 0, s) with c = s = 1.414. The z axis is mirrored both as
  // input and as output, so (s, 0, c) becomes (-s, 0, c).
  expectNear(parent.getMl(), axesMatrix({1, 2, -3}, {c, 0, s}, {0, 2, 0}, {-s, 0, c}));
  expectNear(parent.getRelPos(), {1, 2, -3});
  expectNear(parent.getRelRot(), {kPi / 4, 0, 0});
  expectNear(parent.getRelScale(), {2, 2, 2});
  EXPECT_EQ(parent.rotationOrder(), 6);

  // Child: a matrix turning y onto z; its placement values give the same.
  const memhost::MemObject &child = object("Child");
  ASSERT_EQ(child.parent(), &parent);
  EXPECT_EQ(child.getType(), hostapi::kObjectPolygon);
  // The file's columns are (1, 0, 0), (0, 0, 1), (0, -1, 0) and the offset (4, 5, 6). Mirroring
  // turns the y axis into (0, 0, -1), and the z axis, negated as a whole and then in its z, into
  // (0, 1, 0). The parent's scale and turn do not enter, as this is the local matrix.
  const Matrix expected = axesMatrix({4, 5, -6}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0});
  expectNear(child.getMl(), expected);
  // The child came as a matrix and had to be split into position, angles and scale. Different
  // angles can give the same matrix, so the parts are put together again under rotation order 6
  // and the result is compared.
  expectNear(hostmath::localMatrix(child.getRelPos(), child.getRelRot(), child.getRelScale(), 6),
             expected);
  ASSERT_EQ(child.children().size(), 1u);
  EXPECT_EQ(child.children()[0]->name(), "Spinner");
  EXPECT_TRUE(doc_->validate().empty()) << memhost::formatErrors(doc_->validate());
}

TEST_F(Gltf, MaterialTakesTheBaseColour) {
  // The mesh belongs to the node Child, and the node itself becomes the polygon object, so the
  // material is found on Child and not on an object named after the mesh.
  const auto textures = tagsOf(object("Child"), hostapi::kTagTexture);
  ASSERT_EQ(textures.size(), 1u);
  Vector color;
  EXPECT_TRUE(textures[0]->materialData()->getVector(hostapi::kMatColor, color));
  expectNear(color, {0.2, 0.4, 0.6});
  EXPECT_EQ(textures[0]->materialData()->name(), "Paint");
}

TEST_F(Gltf, CameraBecomesItsNodeWithItsPlacement) {
  const memhost::MemObject &eye = object("Eye");
  EXPECT_EQ(eye.getType(), hostapi::kObjectCamera);
  // The camera must be the node's object itself and not an extra object placed under it, which
  // would double the hierarchy and let the placement be applied twice.
  EXPECT_TRUE(eye.children().empty());
  // At the node's place, once (the reader's copy of the translation into
  // the camera is not added a second time), looking along the host's +z.
  expectNear(eye.getMl(), axesMatrix({0, 1, -5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}));
  double fov = 0;
  EXPECT_TRUE(eye.getFloat(hostapi::kCameraFov, fov));
  // The reader gives the whole horizontal angle (yfov x aspect ratio here).
  EXPECT_NEAR(fov, 1.0, 1e-6);
}

TEST_F(Gltf, LightsKeepKindColourAndBrightness) {
  struct Case {
    const char *name;
    std::int32_t kind;
    Vector color;
    double brightness;
  };
  // The largest colour component moves into the brightness. Sun has colour (0.5, 0.5, 0.5) at the
  // default intensity 1, giving white at 0.5; Bulb's largest component is already 1, so its
  // intensity 2 is kept. Spot states neither, and glTF's defaults are white and 1.
  const Case cases[] = {
      {"Bulb", 0, {1, 0.5, 0.25}, 2.0}, {"Spot", 1, {1, 1, 1}, 1.0}, {"Sun", 3, {1, 1, 1}, 0.5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const memhost::MemObject &light = object(c.name);
    EXPECT_EQ(light.getType(), hostapi::kObjectLight);
    // Starts at -1 since 0 is the kind expected for Bulb; a value that was never stored must not
    // pass for it.
    std::int32_t kind = -1;
    Vector color;
    double brightness = 0;
    EXPECT_TRUE(light.getInt(hostapi::kLightKind, kind));
    EXPECT_TRUE(light.getVector(hostapi::kLightColor, color));
    EXPECT_TRUE(light.getFloat(hostapi::kLightBrightness, brightness));
    EXPECT_EQ(kind, c.kind);
    expectNear(color, c.color);
    EXPECT_NEAR(brightness, c.brightness, 1e-6);
  }
  expectNear(object("Bulb").getMl().off, {0, 3, 0});
}

TEST_F(Gltf, NodeAnimationBecomesPositionRotationAndScaleTracks) {
  const memhost::MemObject &spinner = object("Spinner");
  ASSERT_EQ(spinner.tracks().size(), 9u);
  // A track is identified by two parts, the property and its component. The lambda returns null
  // when there is no such track; the loop below asserts all nine before the later lines
  // dereference the result without a check.
  auto track = [&](std::int32_t desc, std::int32_t component) -> const memhost::MemTrack * {
    for (const memhost::MemTrack *t : spinner.tracks())
      if (t->descId(0) == desc && t->descId(1) == component)
        return t;
    return nullptr;
  };
  auto keys = [](const memhost::MemTrack *t) {
    std::vector<std::pair<double, double>> out;
    for (const auto &k : t->curveData().keys())
      out.emplace_back(k.time.get(), k.value);
    return out;
  };
  using Keys = std::vector<std::pair<double, double>>;
  // Three properties with three components account for the nine tracks counted above. The
  // assertion on two keys also makes the later access to key 1 valid.
  for (std::int32_t desc : {hostapi::kDescPosition, hostapi::kDescRotation, hostapi::kDescScale})
    for (std::int32_t component : {hostapi::kDescX, hostapi::kDescY, hostapi::kDescZ}) {
      const memhost::MemTrack *t = track(desc, component);
      ASSERT_TRUE(t) << desc << "/" << component;
      std::int32_t on = 0;
      EXPECT_TRUE(t->getInt(hostapi::kTrackEnabled, on));
      EXPECT_EQ(on, 1);
      ASSERT_EQ(t->curveData().keys().size(), 2u);
    }
  // Positions in seconds, z mirrored.
  EXPECT_EQ(keys(track(hostapi::kDescPosition, hostapi::kDescX)), (Keys{{0, 0}, {1, 1}}));
  EXPECT_EQ(keys(track(hostapi::kDescPosition, hostapi::kDescY)), (Keys{{0, 0}, {1, 2}}));
  // The file moves z from 0 to 3; the host value ends at -3, while x and y keep their sign.
  EXPECT_EQ(keys(track(hostapi::kDescPosition, hostapi::kDescZ)), (Keys{{0, 0}, {1, -3}}));
  // Scales as they are.
  EXPECT_EQ(keys(track(hostapi::kDescScale, hostapi::kDescZ)), (Keys{{0, 1}, {1, 4}}));
  // A quarter turn about y: heading pi/2 under the object's order (6).
  EXPECT_EQ(spinner.rotationOrder(), 6);
  // The three angles come from one quaternion and mean something only together, so the second key
  // of the three rotation tracks is put back into one vector before comparing.
  const Vector turned{track(hostapi::kDescRotation, hostapi::kDescX)->curveData().keys()[1].value,
                      track(hostapi::kDescRotation, hostapi::kDescY)->curveData().keys()[1].value,
                      track(hostapi::kDescRotation, hostapi::kDescZ)->curveData().keys()[1].value};
  expectNear(turned, {kPi / 2, 0, 0}, 1e-6);
  EXPECT_EQ(track(hostapi::kDescRotation, hostapi::kDescX)->name(), "Rotation . H");
}

TEST_F(Gltf, NodeAnimationMovesTheObjectWhenTheDocumentIsEvaluatedAtATime) {
  const memhost::MemObject &spinner = object("Spinner");
  // Half-way through the keys: half the way along (1, 2, -3) and half the
  // quarter turn, the z scale 2.5; at 2 s the last keys hold.
  for (const auto &[seconds, off, heading, scaleZ] :
       {std::tuple{0.5, Vector{0.5, 1, -1.5}, kPi / 4, 2.5},
        std::tuple{2.0, Vector{1, 2, -3}, kPi / 2, 4.0}}) {
    SCOPED_TRACE(seconds);
    // Setting the time comes first and the passes run after it; the matrix is read last, so it
    // reflects the tracks at that time. The second round starts from the state the first one left,
    // so its expected values must not depend on it.
    doc_->setTime(hostapi::Time(seconds));
    doc_->executePasses();
    const Matrix m = spinner.getMl();
    expectNear(m.off, off);
    // With heading pi/4 and z scale 2.5 the z axis must be about (-1.768, 0, 1.768), as 2.5 x
    // 0.7071 = 1.768. At 2 s, with pi/2 and 4, it is (-4, 0, 0).
    EXPECT_NEAR(spinner.getRelRot().x, heading, 1e-6);
    // The local matrix follows: the z axis turned by the heading, scaled.
    expectNear(m.v3, {-std::sin(heading) * scaleZ, 0, std::cos(heading) * scaleZ}, 1e-6);
  }
}

// The document in a few lines per object, to compare two imports.
std::string describe(const memhost::MemDocument &doc) {
  // Numbers are printed with the stream's default six significant digits, so two imports that
  // differ beyond them still compare equal. Of the matrix the offset and the diagonal of the axes
  // are printed, and of meshes just the sizes.
  std::ostringstream out;
  std::vector<std::pair<const memhost::MemObject *, int>> stack;
  // The walk uses its own stack. Objects are pushed last to first so that they are popped in
  // document order, and children are pushed the same way, which places them right after their
  // parent. The depth stored with an object becomes the indentation, so a changed parent shows in
  // the text.
  for (auto it = doc.objects().rbegin(); it != doc.objects().rend(); ++it)
    stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    auto [o, depth] = stack.back();
    stack.pop_back();
    const Matrix m = o->getMl();
    out << std::string(depth, ' ') << o->getType() << " " << o->name() << " " << m.off.x << " "
        << m.off.y << " " << m.off.z << " " << m.v1.x << " " << m.v2.y << " " << m.v3.z
        << " points " << o->pointCount() << " polygons " << o->polygonCount() << " normals "
        << o->cornerNormalData().size() << "\n";
    for (const memhost::MemTag *t : o->tags())
      out << std::string(depth, ' ') << " tag " << t->getType() << " " << t->name() << " "
          << text(*t, 1006) << " " << t->uvwCount() << " "
          << (t->materialData() ? t->materialData()->name() : "") << "\n";
    for (const memhost::MemTrack *t : o->tracks()) {
      out << std::string(depth, ' ') << " track " << t->descId(0) << "/" << t->descId(1);
      for (const auto &k : t->curveData().keys())
        out << " " << k.time.get() << ":" << k.value;
      out << "\n";
    }
    for (auto it = o->children().rbegin(); it != o->children().rend(); ++it)
      stack.emplace_back(*it, depth + 1);
  }
  for (const memhost::MemMaterial *m : doc.materials())
    out << "material " << m->name() << " shaders " << m->shaders().size() << "\n";
  return out.str();
}

TEST_F(Gltf, ReadingHereGivesTheSameDocumentAsReadingInAChildProcess) {
  assetimport::ImportOptions here;
  // Reads the file inside the test process; the second import uses the default and reads it in a
  // child. The document must not show which way was taken, so data passed between the processes
  // may lose nothing that describe prints.
  here.isolate = false;
  const assetimport::ImportResult r = assetimport::importAsset(path_, here);
  ASSERT_TRUE(r.ok()) << r.error;
  // In metres, as glTF is: both carry the unit in the same top object.
  const assetimport::ImportResult child = assetimport::importAsset(path_);
  ASSERT_TRUE(child.ok()) << child.error;
  EXPECT_EQ(describe(*r.document), describe(*child.document));
  EXPECT_EQ(r.stats.notes, child.stats.notes);
  // Two descriptions could also agree because both lack the animation. This looks for one rotation
  // track with its two keys, the second being pi/2 printed as 1.5708.
  EXPECT_NE(describe(*doc_).find("track 904/1000 0:0 1:1.5708"), std::string::npos)
      << describe(*doc_);
}

// ------------------------------------------------------------ Collada

TEST(Collada, CameraFieldOfViewIsTheWholeHorizontalAngle) {
  TempDir dir;
  const std::string path = write(dir / "camera.dae", R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><up_axis>Y_UP</up_axis></asset>
  <library_cameras>
    <camera id="cam" name="cam"><optics><technique_common><perspective>
      <xfov>60</xfov><aspect_ratio>1.5</aspect_ratio><znear>0.1</znear><zfar>100</zfar>
    </perspective></technique_common></optics></camera>
  </library_cameras>
  <library_visual_scenes>
    <visual_scene id="scene">
      <node id="Rig" name="Rig"><translate>1 2 3</translate>
        <node id="Lens" name="Lens"><instance_camera url="#cam"/></node>
      </node>
    </visual_scene>
  </library_visual_scenes>
  <scene><instance_visual_scene url="#scene"/></scene>
</COLLADA>
)");
  auto doc = importOk(path, nullptr, fileScale());
  ASSERT_TRUE(doc);
  const memhost::MemObject *lens = find(*doc, "Lens");
  ASSERT_TRUE(lens);
  EXPECT_EQ(lens->getType(), hostapi::kObjectCamera);
  double fov = 0;
  EXPECT_TRUE(lens->getFloat(hostapi::kCameraFov, fov));
  // 60 degrees are pi/3, about 1.047 radians. The file gives the horizontal angle directly, so the
  // aspect ratio of 1.5 must not change it, and an angle taken as half would come out at 0.524.
  EXPECT_NEAR(fov, kPi / 3, 1e-6);
  // Lens has no transform of its own, so its world position is that of Rig, (1, 2, 3) with z
  // mirrored. This needs the global matrix; the local offset would not show the parent's part.
  expectNear(lens->getMg().off, {1, 2, -3});
}

// ------------------------------------------------------------ bounds and refusals

// A glTF chain of `depth` nested nodes, the innermost holding a triangle.
std::string chain(int depth) {
  // Node i names node i + 1 as its child, and the last one carries the mesh in place of a child.
  // The depth must be at least 1 because the scene refers to node 0. The names n0, n1 and so on
  // let a test look up the innermost node.
  const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::string data = bytesOf(positions);
  std::ostringstream g;
  g << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)";
  for (int i = 0; i < depth; ++i) {
    g << (i ? "," : "") << R"({"name":"n)" << i << '"';
    if (i + 1 < depth)
      g << R"(,"children":[)" << i + 1 << "]";
    else
      g << R"(,"mesh":0)";
    g << "}";
  }
  g << R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],
"buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)"
    << base64(data) << R"("}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})";
  return g.str();
}

TEST(Bounds, DeepHierarchiesImportUpToTheLimitAndAreRefusedBeyond) {
  TempDir dir;
  // 250 levels lie below the limit of 256 and 400 lie beyond it. Finding n249 with its polygon
  // shows that the chain was followed to its end and not cut at some depth.
  const std::string deep = write(dir / "deep.gltf", chain(250));
  auto doc = importOk(deep);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(find(*doc, "n249"));
  EXPECT_EQ(find(*doc, "n249")->polygonCount(), 1);

  const std::string tooDeep = write(dir / "bad_deep.gltf", chain(400));
  const assetimport::ImportResult r = assetimport::importAsset(tooDeep);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error,
            "cannot import \"" + tooDeep + "\": the node hierarchy is deeper than 256 levels");
}

TEST(Refusal, FilesTheLibraryRefusesGiveItsReasonAndTheFileName) {
  TempDir dir;
  struct Case {
    const char *file;
    std::string bytes;
  };
  // The GLB bytes are given with an explicit length of 12, as the zeros in them would otherwise
  // end the string. They form a complete header that announces version 2 and 0x3e8 = 1000 bytes,
  // of which nothing follows. The recursive scene has a node that names itself as its child.
  const Case cases[] = {
      {"bad_empty.obj", ""},
      {"bad_truncated.glb", std::string("glTF\x02\0\0\0\xe8\x03\0\0", 12)},
      {"bad_json.gltf", "{\"asset\":{\"version\":\"2.0\"},\"scene\":\"zero\"}"},
      {"bad_recursive.gltf", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],
"nodes":[{"name":"loop","children":[0]}]})"},
      {"bad_kind.xyz", "nothing a reader knows"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(dir / c.file, c.bytes);
    // The expected reason is asked of the library at run time, so its wording is not fixed here.
    // This call reads the file in the test process itself, so a file that makes a reader hang or
    // crash cannot be added to these cases.
    const std::string reason = libraryReason(path);
    ASSERT_FALSE(reason.empty());
    const assetimport::ImportResult r = assetimport::importAsset(path);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "cannot import \"" + path + "\": " + reason);
  }
}

TEST(Refusal, AReaderThatNeverReturnsCostsARefusalAfterTheTimeout) {
  TempDir dir;
  // The library's PLY reader looks for the end of this header forever.
  const std::string path =
      write(dir / "bad_header.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n");
  assetimport::ImportOptions options;
  // Two seconds keep the test short, and the same number has to appear in the message. The default
  // options leave the reading to a child process, so an endless loop there does not hold up this
  // one.
  options.timeoutSeconds = 2;
  const assetimport::ImportResult r = assetimport::importAsset(path, options);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "cannot import \"" + path +
                         "\": the asset library did not finish reading the file within 2 s");
}

TEST(Refusal, TheReadingProcessDiesWithItsParent) {
  TempDir dir;
  const std::string path =
      write(dir / "bad_header.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n");
  // Orphans come to this process, so that the reader can be waited for
  // after its parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The pipe tells this process when the import has begun. The importer writes a byte into it from
  // its progress callback, so the kill does not come before the import has reported anything.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t importer = ::fork();
  ASSERT_GE(importer, 0);
  if (importer == 0) {
    ::close(ready[0]);
    assetimport::ImportOptions options;
    // Far longer than the 10 s this test waits, so a reader that ends in time cannot have been
    // ended by the timeout.
    options.timeoutSeconds = 600;
    // The descriptor is captured by value. Repeated progress calls write further bytes that nobody
    // needs; one is enough for the waiting side.
    options.progress = [fd = ready[1]](double) {
      const char c = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
    };
    assetimport::importAsset(path, options);
    ::_exit(0);
  }
  ::close(ready[1]);
  // The write end has been closed in this process before reading. If the importer ends without a
  // report, and no other process holds the pipe, the read returns 0 and the assertion fails
  // instead of waiting on.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1); // the read has begun
  ::close(ready[0]);
  ::usleep(200 * 1000);
  ::kill(importer, SIGKILL);
  int status = 0;
  // The importer is waited for by its own number first, so that the wait for any child further
  // down cannot return it in place of the reader.
  ASSERT_EQ(::waitpid(importer, &status, 0), importer);
  // The reader ends too, by the parent-death signal, well before its 600 s.
  const auto start = std::chrono::steady_clock::now();
  pid_t reader = 0;
  // Polls without blocking every 20 ms, so a reader that stays alive fails the test after 10 s
  // rather than hanging it. The result is positive once a child has been collected, 0 while one
  // still runs, and -1 with ECHILD when none is left.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    reader = ::waitpid(-1, &status, WNOHANG);
    if (reader > 0 || (reader < 0 && errno == ECHILD))
      break;
    ::usleep(20 * 1000);
  }
  if (reader <= 0) {
    // Not to leave it running: every child that came to this process.
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    // The kernel lists the children of this thread as numbers separated by spaces. Each is killed
    // and then waited for, so neither a running process nor a zombie stays behind for the tests
    // that follow.
    for (pid_t orphan; children >> orphan;) {
      ::kill(orphan, SIGKILL);
      ::waitpid(orphan, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Checked after the clean-up and after the subreaper setting is taken back, because a failing
  // assertion leaves the function at once.
  ASSERT_GT(reader, 0) << "the reading process outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// ------------------------------------------------------------ faults the document does without

// Every polygon object and light of the document, by name, with its
// polygon count (lights: -1), in walk order.
std::vector<std::pair<std::string, int>> contents(const memhost::MemDocument &doc) {
  std::vector<std::pair<std::string, int>> out;
  // Built from the reversed range, so the first object is on top of the stack and comes out first.
  // Objects of other types add no entry, but their children are still visited, so a mesh below a
  // null is listed.
  std::vector<const memhost::MemObject *> stack(doc.objects().rbegin(), doc.objects().rend());
  while (!stack.empty()) {
    const memhost::MemObject *o = stack.back();
    stack.pop_back();
    if (o->getType() == hostapi::kObjectPolygon)
      out.emplace_back(o->name(), o->polygonCount());
    else if (o->getType() == hostapi::kObjectLight)
      out.emplace_back(o->name(), -1);
    for (auto it = o->children().rbegin(); it != o->children().rend(); ++it)
      stack.push_back(*it);
  }
  return out;
}

const char *const kOgexTriangle = R"(GeometryNode $node1
{
	Name {string {"Tri"}}
	ObjectRef {ref {$geometry1}}
}
GeometryObject $geometry1
{
	Mesh (primitive = "triangles")
	{
		VertexArray (attrib = "position") {float[3] {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}
		IndexArray {unsigned_int32[3] {{0, 1, 2}}}
	}
}
)";
// No node refers to this light, which is what makes it a loose one in the cases below. It has no
// Name entry either, so the expected name light1 comes from its reference.
const char *const kOgexLight = R"(LightObject $light1 (type = "point")
{
	Color (attrib = "light") {float[3] {{1, 0.5, 0.25}}}
}
)";

// The number of faces in the header is given apart from the face lines, so the two can disagree:
// plyTriangles(1, "") announces a face that never comes. The mesh has three vertices, so valid
// corner numbers are 0 to 2.
std::string plyTriangles(int declared, const std::string &faces) {
  return "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
         "property float z\nelement face " +
         std::to_string(declared) +
         "\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n" + faces;
}

TEST(LenientRead, WhatTheDocumentCanDoWithoutIsLeftOutWithAWarning) {
  struct Case {
    const char *file;
    std::string bytes;
    std::vector<std::pair<std::string, int>> contents;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"empty_solid.stl",
       "solid tri\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
       "endloop\nendfacet\nendsolid tri\nsolid hollow\nendsolid hollow\n",
       {{"tri", 1}},
       {"mesh \"hollow\" has no vertices; left out"}},
      // The reader loses the node of the first group: its mesh comes back at
      // the top level.
      {"groups.raw",
       "First\n0 0 0 1 0 0 0 1 0\n\n\nSecond\n0 0 1 1 0 1 0 1 1\n",
       {{"Second", 1}, {"mesh 0", 1}},
       {"1 null node of the scene graph left out",
        "1 mesh that no node uses once the null nodes are left out (\"mesh 0\"), each placed at "
        "the top level in a node of its own"}},
      {"loose_light.ogex",
       std::string(kOgexTriangle) + kOgexLight,
       {{"Tri", 1}, {"light1", -1}},
       {"1 light belongs to no node of the scene graph (\"light1\"); placed at the top level"}},
      {"only_lights.ogex",
       kOgexLight,
       {{"light1", -1}},
       {"1 light belongs to no node of the scene graph (\"light1\"); placed at the top level"}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(dir / c.file, c.bytes);
    assetimport::ImportStats stats;
    auto doc = importOk(path, &stats, fileScale());
    ASSERT_TRUE(doc);
    // The order counts too: what is placed at the top level afterwards comes behind the objects of
    // the scene graph, so Second stands before mesh 0 and Tri before light1.
    EXPECT_EQ(contents(*doc), c.contents);
    // The whole list is compared, so an additional warning fails the test just as a missing one
    // does.
    EXPECT_EQ(stats.warnings, c.warnings);
  }
}

TEST(LenientRead, CutAndDamagedFilesAndFilesOfNothingAreStillRefused) {
  struct Case {
    const char *file;
    std::string bytes;
    const char *reason;
  };
  // The reasons are spelled out because libraryReason reads without post-processing, and
  // validation is such a step. In the first case the corner 7 points outside three vertices; the
  // others leave a face without corners, a mesh without faces and a skeleton without a mesh.
  const Case cases[] = {
      {"bad_corner.ply", plyTriangles(1, "3 0 1 7\n"),
       "Validation failed: aiMesh::mFaces[0]::mIndices[2] is out of range"},
      // Cut before its face: the reader leaves a face of no corners.
      {"bad_cut.ply", plyTriangles(1, ""), "Validation failed: aiMesh::mFaces[0].mNumIndices is 0"},
      {"bad_points.ply", plyTriangles(0, ""), "Validation failed: Mesh  contains no faces"},
      {"bad_skeleton.bvh",
       "HIERARCHY\nROOT Hips\n{\n  OFFSET 0 0 0\n  CHANNELS 3 Xposition Yposition Zposition\n"
       "  End Site\n  {\n    OFFSET 0 1 0\n  }\n}\nMOTION\nFrames: 1\nFrame Time: 0.04\n0 0 0\n",
       "Validation failed: aiScene::mNumMeshes is 0. At least one mesh must be there"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(dir / c.file, c.bytes);
    const assetimport::ImportResult r = assetimport::importAsset(path);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "cannot import \"" + path + "\": " + c.reason);
  }
}

TEST(Refusal, MissingFilesAndNonFilesAreRefusedBeforeReading) {
  TempDir dir;
  const std::string missing = (dir / "bad_missing.obj").string();
  // The text is taken from the system's own message for a missing file. The folder that follows
  // exists and has a known extension, so there the file type is what must cause the refusal.
  EXPECT_EQ(assetimport::importAsset(missing).error,
            "cannot import \"" + missing + "\": " + std::strerror(ENOENT));
  std::filesystem::create_directory(dir / "bad_folder.obj");
  const std::string folder = (dir / "bad_folder.obj").string();
  EXPECT_EQ(assetimport::importAsset(folder).error,
            "cannot import \"" + folder + "\": not a regular file");
}

TEST(Extensions, KnownAssetFilesAreRecognisedInAnyCase) {
  EXPECT_TRUE(assetimport::isAssetFile("a/b/model.OBJ"));
  EXPECT_TRUE(assetimport::isAssetFile("scene.gltf"));
  EXPECT_TRUE(assetimport::isAssetFile("scene.glb"));
  // A glTF scene is JSON inside, but the extension .json does not make a file an asset. The next
  // line has a bare name without a dot, which is not an extension.
  EXPECT_FALSE(assetimport::isAssetFile("scene.json"));
  EXPECT_FALSE(assetimport::isAssetFile("obj"));
}

// ------------------------------------------------------------ big meshes

// An ASCII PLY of `copies` copies of one patch: seven points with normals
// and texture coordinates, and faces of every kind the conversion tells
// apart (a quadrangle, one that reads as a triangle, a triangle, a line, a
// concave quadrangle, a convex pentagon, one that crosses itself, one point
// on four corners). Each copy sits 3 units beside the one before.
std::string patchPly(int copies) {
  static const float kPoints[7][3] = {{0, 0, 0},       {1, 0, 0},       {1, 1, 0}, {0, 1, 0},
                                      {0.5f, 0.3f, 0}, {0.5f, 1.5f, 0}, {2, 2, 0}};
  // The first number is the count of corners. In the fifth face point 4 at (0.5, 0.3) is the inner
  // corner; in the seventh the edge from 0 to 2 crosses the one from 1 to 3 at (0.5, 0.5). The
  // patch reaches x = 2, so copies set 3 apart do not touch.
  static const char *kFaces[] = {"4 0 1 2 3", "4 0 1 1 2",   "3 0 1 2",     "2 0 1",
                                 "4 0 1 4 3", "5 0 1 2 5 3", "5 0 2 1 3 5", "4 6 6 6 6"};
  std::ostringstream ply;
  ply << "ply\nformat ascii 1.0\nelement vertex " << 7 * copies
      << "\nproperty float x\nproperty float y\nproperty float z\n"
         "property float nx\nproperty float ny\nproperty float nz\n"
         "property float s\nproperty float t\nelement face "
      << std::size(kFaces) * copies << "\nproperty list uchar int vertex_indices\nend_header\n";
  for (int k = 0; k < copies; ++k)
    for (int v = 0; v < 7; ++v)
      ply << kPoints[v][0] + 3 * k << ' ' << kPoints[v][1] << ' ' << kPoints[v][2] << " 0 0.6 0.8 "
          << 0.1 * v << ' ' << 1 - 0.1 * v << '\n';
  for (int k = 0; k < copies; ++k)
    for (const char *face : kFaces) {
      // The leading count is copied unchanged and the corners after it are moved by 7 per copy: in
      // copy 2 the face "3 0 1 2" becomes "3 14 15 16".
      std::istringstream in(face);
      int n = 0, i = 0;
      in >> n;
      ply << n;
      while (in >> i)
        ply << ' ' << i + 7 * k;
      ply << '\n';
    }
  return ply.str();
}

// Gives the elements as raw bytes, for an exact comparison without tolerance. It suits plain data
// without padding or pointers, whose bytes would differ between equal values.
template <class T> std::string bytesOfVector(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

TEST(Ply, ABigMeshGivesThePolygonsOfItsPatchesInTheFilesOrder) {
  // Enough faces that the conversion splits them into runs converted side
  // by side; every run must arrive whole, once and in order, read here or
  // in the reading process.
  TempDir dir;
  // 20000 copies of 8 faces make 160000 faces in the file. Expected values are not written out:
  // one patch is imported by itself, and the big mesh must be that result repeated.
  const int copies = 20000;
  assetimport::ImportStats oneStats;
  auto one = importOk(write(dir / "patch.ply", patchPly(1)), &oneStats);
  ASSERT_TRUE(one);
  // Overwrites the small file under the same name. The first import is complete by then, and since
  // the node takes its name from the file, the warnings of both imports name the node "patch".
  const std::string bigPath = write(dir / "patch.ply", patchPly(copies));
  struct Way {
    const char *name;
    bool isolate, sharedRoom, threads;
  };
  const unsigned limit = memhost::Workers::limit();
  for (const Way &way : {Way{"reading process", true, true, true},
                         Way{"reading process without a shared room", true, false, true},
                         Way{"reading process without threads", true, true, false},
                         Way{"read here", false, true, true},
                         Way{"read here without threads", false, true, false}}) {
    SCOPED_TRACE(way.name);
    // A limit of 0 turns the threads off; the limit found before the loop is used otherwise and
    // put back at the end, since it applies to all later imports of the process.
    memhost::Workers::setLimit(way.threads ? limit : 0);
    assetimport::ImportOptions options;
    options.isolate = way.isolate;
    options.sharedRoom = way.sharedRoom;
    assetimport::ImportStats stats;
    auto big = importOk(bigPath, &stats, options);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->objects().size(), 1u);
    const memhost::MemObject &patch = *one->objects()[0], &all = *big->objects()[0];
    const std::vector<Poly> p = polygons(patch);
    ASSERT_EQ(all.polygonCount(), int(p.size()) * copies);
    std::vector<Poly> expected;
    // A copy has the polygons of the first with 7 added to each corner per copy: {0, 3, 2, 1}
    // becomes {14, 17, 16, 15} in copy 2. A run that was lost, doubled or out of order would shift
    // everything behind it.
    for (int k = 0; k < copies; ++k)
      for (const Poly &q : p)
        expected.push_back({q.a + 7 * k, q.b + 7 * k, q.c + 7 * k, q.d + 7 * k});
    // Compared inside EXPECT_TRUE, so a difference is reported as a single false and not as a
    // listing of more than a hundred thousand polygons.
    EXPECT_TRUE(polygons(all) == expected);

    // Copies differ in their x positions alone, so normals and texture coordinates of the big mesh
    // must be those of one patch, byte for byte, once per copy.
    std::string normals, uvw;
    for (int k = 0; k < copies; ++k) {
      normals += bytesOfVector(patch.cornerNormalData());
      uvw += bytesOfVector(tagsOf(patch, hostapi::kTagUVW).at(0)->uvwData());
    }
    EXPECT_TRUE(bytesOfVector(all.cornerNormalData()) == normals);
    EXPECT_TRUE(bytesOfVector(tagsOf(all, hostapi::kTagUVW).at(0)->uvwData()) == uvw);
    ASSERT_EQ(all.pointCount(), 7 * copies);
    // The last point of a patch has x = 2, and the last copy is moved by 3 x 19999, giving 59999.
    // That whole number is exact even in single precision, so no tolerance is needed.
    EXPECT_EQ(all.pointData().back().x, 2.0 + 3 * (copies - 1));

    // What was left out, counted over every run.
    EXPECT_EQ(oneStats.warnings,
              (std::vector<std::string>{
                  "node \"patch\": 1 points and lines left out (no polygons)",
                  "node \"patch\": 1 faces cross themselves; cut into triangles that face "
                  "their normals; where none can, left out (1 triangles fewer than corners - 2)"}));
    // The counts are those of one patch times 20000, still in one message per kind; runs that
    // reported on their own would give several smaller ones.
    EXPECT_EQ(stats.warnings,
              (std::vector<std::string>{
                  "node \"patch\": 20000 points and lines left out (no polygons)",
                  "node \"patch\": 20000 faces cross themselves; cut into triangles that face "
                  "their normals; where none can, left out (20000 triangles fewer than corners - "
                  "2)"}));
    EXPECT_EQ(stats.polygons, std::uint64_t(p.size()) * copies);
  }
  memhost::Workers::setLimit(limit);
}

// ------------------------------------------------------------ progress

TEST(Progress, MovesSteadilyToTheEndThroughABigMesh) {
  TempDir dir;
  // 400 x 400 quadrangles, binary PLY.
  const int n = 400;
  std::string ply =
      "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string((n + 1) * (n + 1)) +
      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
      std::to_string(n * n) + "\nproperty list uchar int vertex_indices\nend_header\n";
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      // The bytes are appended as they lie in memory, which matches the little-endian header on a
      // machine of that byte order. A vertex takes 12 bytes.
      const float p[3] = {float(i), float(j), 0};
      ply.append(reinterpret_cast<const char *>(p), sizeof p);
    }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      // Rows hold n + 1 = 401 vertices. For j = 1 and i = 0 the corner a is 401, and the
      // quadrangle is 401, 402, 803, 802, going once around the cell.
      const std::int32_t a = j * (n + 1) + i;
      const std::int32_t q[4] = {a, a + 1, a + n + 2, a + n + 1};
      // The length of the corner list is a single byte, as the header declares uchar for it; the
      // four 32-bit corners follow without a gap.
      ply += '\4';
      ply.append(reinterpret_cast<const char *>(q), sizeof q);
    }
  const std::string path = write(dir / "big.ply", ply);
  std::vector<double> seen;
  assetimport::ImportOptions options;
  // The callback holds a reference to seen, which outlives the import call below. It stores every
  // reported value so that the whole course can be examined afterwards.
  options.progress = [&seen](double f) { seen.push_back(f); };
  const assetimport::ImportResult r = assetimport::importAsset(path, options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.document->objects()[0]->polygonCount(), n * n);
  // Asserted before front and back are used, which need at least one value. Four leave room for
  // steps between the 0 at the start and the 1 at the end.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  // Equal neighbours are allowed, but a step back is not, even where the reading ends and the
  // building of the document takes over.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i], seen[i - 1]);
  // The build of the document reports on its own way through the faces.
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](double f) { return f > 0.6 && f < 1; }), 2);
}

} // namespace

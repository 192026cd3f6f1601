// Models of the installed corpus at their real size, shape, pose and look:
// units and axes, embedded and moved textures, keys out of time order,
// every drop reported, and files the library's validation refuses.
#include "support.h"

#include "host_ids.h"
#include "texture_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/mount.h>

using namespace assettest;
using hostapi::Matrix;
using hostapi::Vector;

namespace {

// Offset plus each axis vector weighted by the point's coordinate: with off (0, 5, 0) and v1 (2,
// 0, 0), the point (1, 0, 0) lands at (2, 5, 0).
Vector apply(const Matrix &m, const Vector &p) {
  return {m.off.x + p.x * m.v1.x + p.y * m.v2.x + p.z * m.v3.x,
          m.off.y + p.x * m.v1.y + p.y * m.v2.y + p.z * m.v3.y,
          m.off.z + p.x * m.v1.z + p.y * m.v2.z + p.z * m.v3.z};
}

// Starts inside out, so the first point taken in replaces both corners. A box that no point
// reached keeps lo above hi and cannot pass for a real size.
struct Box {
  Vector lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
};

// The world box of every polygon object's points.
Box worldBox(const memhost::MemDocument &doc) {
  Box b;
  // An explicit stack replaces recursion. The order in which objects are visited does not matter,
  // since minimum and maximum come out the same either way.
  std::vector<memhost::MemObject *> stack(doc.objects().begin(), doc.objects().end());
  while (!stack.empty()) {
    const memhost::MemObject *o = stack.back();
    stack.pop_back();
    stack.insert(stack.end(), o->children().begin(), o->children().end());
    // The points are stored in the object's own space. The global matrix brings in the scale and
    // turn held by the objects above it, which is where the importer puts the unit.
    const Matrix mg = o->getMg();
    for (int i = 0; i < o->pointCount(); ++i) {
      const Vector p = apply(mg, o->points()[i]);
      b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
      b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
    }
  }
  return b;
}

// Gives the distinct files the materials' shaders name, not the number of uses: two materials
// sharing one image yield one entry. Only the shaders directly on a material are looked at. The
// result is sorted, so tests can compare it with a fixed list.
std::vector<std::string> bitmapFiles(const memhost::MemDocument &doc) {
  std::vector<std::string> files;
  for (const memhost::MemMaterial *m : doc.materials())
    for (const memhost::MemShader *s : m->shaders())
      if (hostapi::Filename f; s->getFilename(1000, f))
        files.push_back(f.path());
  // std::unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Matches a part anywhere within a warning, so callers may leave out text around it. It does not
// tell how many warnings match; a test that cares has to count them itself.
bool anyWarning(const assetimport::ImportStats &stats, const std::string &part) {
  return std::any_of(stats.warnings.begin(), stats.warnings.end(),
                     [&](const std::string &w) { return w.find(part) != std::string::npos; });
}

TEST(Units, FilesArriveAtTheirRealSizeWithTheUnitSaid) {
  struct Case {
    const char *model;
    double unitScale; // 0: the file's own
    // Expected world box after conversion to centimetres. A cube of 1 m around the origin reaches
    // 0.5 * 100 = 50 each way, or 0.5 * 2.54 = 1.27 with the scale given by hand. Left empty, the
    // size is not checked.
    Vector lo, hi;
    const char *unit, *up;
  };
  const Case cases[] = {
      // A glTF box of 1 m: 100 cm.
      {"glTF2/BoxTextured-glTF/BoxTextured.gltf",
       0,
       {-50, -50, -50},
       {50, 50, 50},
       "unit: metre (glTF), factor 100 to centimetres",
       "up axis: +Y"},
      {"glTF2/BoxTextured-glTF/BoxTextured.gltf",
       2.54,
       {-1.27, -1.27, -1.27},
       {1.27, 1.27, 1.27},
       "unit: metre (--unit-scale), factor 2.54 to centimetres",
       "up axis: +Y"},
      // An FBX in metres with Z up: stands on the ground, 120 cm high.
      {"FBX/embedded_ascii/box.FBX",
       0,
       {-60, 0, -60},
       {60, 120, 60},
       "unit: metre (the file's unit scale factor), factor 100 to centimetres",
       "up axis: +Z, turned to +Y"},
      // Collada in inches (its unit element), Z up: turned by the library.
      {"Collada/cube_with_2UVs.DAE",
       0,
       {},
       {},
       "unit: metre (Collada, after its unit element), factor 100 to centimetres",
       "up axis: +Y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    if (!std::filesystem::exists(corpus(c.model)))
      GTEST_SKIP() << corpus(c.model) << " is not installed (assimp-testmodels)";
    assetimport::ImportOptions options;
    options.unitScale = c.unitScale;
    assetimport::ImportStats stats;
    auto doc = importOk(corpus(c.model), &stats, options);
    ASSERT_TRUE(doc);
    // The whole list is compared, so the unit must come first, the axis second, and a further note
    // fails the test.
    EXPECT_EQ(stats.notes, (std::vector<std::string>{c.unit, c.up}));
    // The unit sits once at the top: one object named after the file.
    ASSERT_EQ(doc->objects().size(), 1u);
    // The top object is a plain null: it carries the conversion for everything below it, so the
    // meshes keep the numbers of the file.
    EXPECT_EQ(doc->objects()[0]->getType(), hostapi::kObjectNull);
    // A row with an empty box, here the Collada one, is checked for its notes and its top object
    // only.
    if (c.lo.x == 0 && c.hi.x == 0)
      continue;
    const Box b = worldBox(*doc);
    expectNear(b.lo, c.lo, 1e-3);
    expectNear(b.hi, c.hi, 1e-3);
  }
}

TEST(Units, AFileInCentimetresAndYUpGetsNoTopObject) {
  TempDir dir;
  // OBJ states no unit, so the factor is 1, and with Y already up there is nothing for a top
  // object to hold.
  const std::string path = write(dir / "tri.obj", "o Tri\nv 0 0 0\nv 10 0 0\nv 0 10 0\nf 1 2 3\n");
  assetimport::ImportStats stats;
  auto doc = importOk(path, &stats);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->objects().size(), 1u);
  // The only root is the mesh itself, under its name from the file, rather than a null named after
  // the file as in the test above.
  EXPECT_EQ(doc->objects()[0]->name(), "Tri");
  EXPECT_EQ(stats.notes[0], "unit: centimetre (the format gives no unit), factor 1 to centimetres");
}

// Checks count and area together. Areas are taken without sign, so a triangle lying outside the
// face or over another one adds to the sum instead of cancelling, and the total comes out too
// large.
TEST(Shape, AConcaveFaceIsCutInsideItself) {
  REQUIRE_CORPUS("OBJ/concave_polygon.obj");
  auto doc = importOk(corpus("OBJ/concave_polygon.obj"));
  ASSERT_TRUE(doc);
  // 66 corners: 64 triangles whose areas add up to the face's 0.2455.
  double area = 0;
  int triangles = 0;
  std::vector<memhost::MemObject *> stack(doc->objects().begin(), doc->objects().end());
  while (!stack.empty()) {
    const memhost::MemObject *o = stack.back();
    stack.pop_back();
    stack.insert(stack.end(), o->children().begin(), o->children().end());
    for (int i = 0; i < o->polygonCount(); ++i) {
      const hostapi::Polygon &p = o->polygons()[i];
      // A polygon always has four corner fields; a triangle repeats its third corner in the
      // fourth. A quadrangle here would make the area below cover only half of it.
      ASSERT_EQ(p.c, p.d);
      const Vector a = o->points()[p.a], b = o->points()[p.b], c = o->points()[p.c];
      // Two edges from corner a. The points are used without the object's matrix, so the area is
      // in the mesh's own units.
      const Vector u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
      const Vector n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
      // Half the length of the cross product is the triangle's area: edges (1, 0, 0) and (0, 1, 0)
      // give n = (0, 0, 1) and 0.5.
      area += 0.5 * std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
      ++triangles;
    }
  }
  EXPECT_EQ(triangles, 64);
  EXPECT_NEAR(area, 0.2455, 1e-3);
}

TEST(Pose, KeysAtTheSameTimeKeepTheFirstInTheFile) {
  REQUIRE_CORPUS("LWS/move_y_pre_ofrep_post_osc.lws");
  assetimport::ImportStats stats;
  auto doc = importOk(corpus("LWS/move_y_pre_ofrep_post_osc.lws"), &stats);
  ASSERT_TRUE(doc);
  const memhost::MemObject *pivot = find(*doc, "Pivot:simple_cube_(10000000)");
  ASSERT_TRUE(pivot);
  // Keys at 0 s: 0 first in the file, then 1.9782 twice; frame 0 is at 0.
  EXPECT_EQ(doc->getMinTime().get(), 0.0);
  // Evaluating the tracks moves the object itself, while the lookup returned it as const, hence
  // the cast. Without this call the position read next would not come from the keys.
  const_cast<memhost::MemObject *>(pivot)->applyTracks(doc->getMinTime());
  // A height of 0 shows that the first key held; had a later one replaced it, this would read
  // 1.9782.
  EXPECT_NEAR(pivot->getRelPos().y, 0.0, 1e-9);
  EXPECT_TRUE(anyWarning(stats, "node \"Pivot:simple_cube_(10000000)\": 3 animation keys at a time "
                                "already keyed left out (the first in the file holds)"));
}

TEST(Look, EmbeddedTexturesAreWrittenBesideTheSceneOnlyWhenThereAreSome) {
  REQUIRE_CORPUS("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
  TempDir dir;
  // The folder is derived from the scene file's name without its extension, made absolute and
  // normalised: out.vdx gives out_textures in the same directory.
  const std::string folder = assetimport::textureFolderFor((dir / "out.vdx").string());
  EXPECT_EQ(folder,
            (std::filesystem::absolute(dir.path()) / "out_textures").lexically_normal().string());
  assetimport::ImportOptions options;
  options.textureFolder = folder;
  assetimport::ImportStats stats;
  auto doc = importOk(corpus("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb"), &stats, options);
  ASSERT_TRUE(doc);
  EXPECT_EQ(stats.texturesWritten, 1u);
  const std::vector<std::string> files = bitmapFiles(*doc);
  ASSERT_EQ(files.size(), 1u);
  // The material must point at the written copy, directly in the folder and not in one below it.
  EXPECT_EQ(std::filesystem::path(files[0]).parent_path(), folder);
  // The very bytes of the file's image (a PNG).
  std::ifstream in(files[0], std::ios::binary);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // P is not a hexadecimal digit, so the escape ends after 89 and the literal is four bytes long,
  // as many as are cut from the file.
  EXPECT_EQ(bytes.substr(0, 4), "\x89PNG");

  // A model without embedded textures makes no folder.
  options.textureFolder = (dir / "none_textures").string();
  // The folder is offered, but this variant keeps its image in a separate file, so nothing may be
  // created for it.
  ASSERT_TRUE(importOk(corpus("glTF2/BoxTextured-glTF/BoxTextured.gltf"), nullptr, options));
  EXPECT_FALSE(std::filesystem::exists(dir / "none_textures"));
}

TEST(Look, WithoutASceneFileEmbeddedTexturesGoToTheCache) {
  const char *saved = std::getenv("XDG_CACHE_HOME");
  // The value is copied before the variable is changed, because setenv may invalidate what getenv
  // returned. Afterwards the pointer serves only to tell whether the variable was set at all.
  const std::string old = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", "/var/cache/me", 1);
  // Only the stem of the model's name enters the path; its directory does not.
  EXPECT_EQ(assetimport::defaultTextureFolder("/models/Box.glb"),
            "/var/cache/me/c4dhost_run/Box_textures");
  ::setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The fallback below the home directory can be foretold only when HOME is an absolute path;
  // otherwise this part is passed over.
  if (!home.empty() && home[0] == '/') {
    EXPECT_EQ(assetimport::defaultTextureFolder("/models/Box.glb"),
              (fs::path(home) / ".cache/c4dhost_run/Box_textures").string());
  }
  // Puts the environment back for the tests that follow in this process. A variable that was unset
  // is removed again, as an empty one is not the same. The checks above are EXPECT, not ASSERT, so
  // that a failure still gets here.
  if (saved)
    ::setenv("XDG_CACHE_HOME", old.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
}

TEST(Look, TexturePathsFromAnotherMachineAreFoundBesideTheModel) {
  REQUIRE_CORPUS("FBX/spider.fbx");
  assetimport::ImportStats stats;
  auto doc = importOk(corpus("FBX/spider.fbx"), &stats);
  ASSERT_TRUE(doc);
  // Named D:/projects/.../x.jpg in the file; the files are in OBJ/.
  const std::vector<std::string> files = bitmapFiles(*doc);
  // Listed in the order bitmapFiles sorts by, where capitals come before small letters: SpiderTex
  // precedes drkwood2.
  EXPECT_EQ(files, (std::vector<std::string>{
                       corpus("OBJ/SpiderTex.jpg"), corpus("OBJ/drkwood2.jpg"),
                       corpus("OBJ/engineflare1.jpg"), corpus("OBJ/wal67ar_small.jpg")}));
  EXPECT_FALSE(anyWarning(stats, "not found"));
}

TEST(Look, AMissingTextureIsReportedOncePerFile) {
  TempDir dir;
  // Two materials name the same missing file, and each is used by a face, so a report per material
  // would give two warnings.
  write(dir / "m.mtl", "newmtl A\nmap_Kd gone.png\nnewmtl B\nmap_Kd gone.png\n");
  const std::string path = write(dir / "two.obj", "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
                                                  "usemtl A\nf 1 2 3\nusemtl B\nf 1 3 2\n");
  assetimport::ImportStats stats;
  ASSERT_TRUE(importOk(path, &stats));
  // Counts every warning that says "not found"; the check after it makes sure that the single one
  // names the right file.
  EXPECT_EQ(
      std::count_if(stats.warnings.begin(), stats.warnings.end(),
                    [](const std::string &w) { return w.find("not found") != std::string::npos; }),
      1);
  EXPECT_TRUE(anyWarning(stats, "texture \"gone.png\" not found"));
}

TEST(Look, MissingTexturesBesideManyFoldersAreLookedUpInOneListingOfThem) {
  // 2,000 missing textures, 1,000 sibling folders: a listing of every
  // folder for every texture passed the import's deadline.
  TempDir dir;
  fs::create_directories(dir / "model");
  // Only this material is used by the face. The 2,000 others exist to make the importer look for
  // their textures.
  std::string mtl = "newmtl found\nmap_Kd found.png\n";
  for (int i = 0; i < 2000; ++i)
    mtl += "newmtl m" + std::to_string(i) + "\nmap_Kd missing" + std::to_string(i) + ".png\n";
  write(dir / "model" / "model.mtl", mtl);
  const std::string path =
      write(dir / "model" / "model.obj",
            "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl found\nf 1 2 3\n");
  char name[16];
  for (int i = 0; i < 1000; ++i) {
    // Padding with zeros makes name order agree with number order, so s0007 comes before s0500. A
    // name takes five characters and its terminator, well within the buffer.
    std::snprintf(name, sizeof name, "s%04d", i);
    fs::create_directories(dir / name);
  }
  // The first folder in name order with the name in any case wins; in it,
  // the name as written.
  write(dir / "s0007" / "FOUND.png", "x");
  // Both spellings lie in s0007, so the exact one must be preferred there. The exact name in s0500
  // must still lose, because its folder comes later.
  write(dir / "s0007" / "found.png", "x");
  write(dir / "s0500" / "found.png", "x");
  assetimport::ImportStats stats;
  auto doc = importOk(path, &stats);
  ASSERT_TRUE(doc);
  const std::vector<std::string> files = bitmapFiles(*doc);
  // Compares the full path, so the right name from the wrong folder does not count.
  EXPECT_EQ(std::count(files.begin(), files.end(), (dir / "s0007" / "found.png").string()), 1);
  EXPECT_TRUE(anyWarning(stats, "texture \"missing0.png\" not found"));
}

TEST(Drops, WhatIsLeftOutIsReportedWithCounts) {
  struct Case {
    const char *model;
    const char *warning;
  };
  const Case cases[] = {
      {"glTF2/glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf",
       "node \"AnimatedMorphCube\": 2 morph targets left out"},
      {"FBX/animation_with_skeleton.fbx",
       "node \"Cube\": skin of 14 bones left out (the mesh is kept in its rest pose)"},
      {"glTF2/ClearCoat-glTF/ClearCoatTest.gltf",
       "material \"LabelMaterial\": maps the standard material cannot hold left out: emissive 1"},
      {"LWO/LWO2/concave_self_intersecting.lwo",
       "node \"Layer_0\": 1 faces cross themselves; cut into triangles that face their normals; "
       "where none can, left out (3 triangles fewer than corners - 2)"},
      {"glTF2/ClearCoat-glTF/ClearCoatTest.gltf",
       "material \"RoughVariations_Coating\": maps the standard material cannot hold left out: "
       "metalness 1, roughness 1, unknown 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    if (!std::filesystem::exists(corpus(c.model)))
      GTEST_SKIP() << corpus(c.model) << " is not installed (assimp-testmodels)";
    // Fresh for each row, so a warning found must come from this row's model. Two rows import the
    // same model to check different materials.
    assetimport::ImportStats stats;
    ASSERT_TRUE(importOk(corpus(c.model), &stats));
    // The table holds parts of warnings, and other warnings are allowed beside them. On failure
    // the whole list is printed, to show how the wording differs.
    EXPECT_TRUE(anyWarning(stats, c.warning)) << testing::PrintToString(stats.warnings);
  }
}

TEST(Refusal, ATruncatedModelIsRefusedByTheLibrarysValidation) {
  TempDir dir;
  // An OBJ cut after its points: the reader leaves a scene without a mesh.
  const std::string cut =
      write(dir / "bad_cut.obj", "o Box\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2");
  // Called directly, since importOk is for imports that should succeed and the error text is
  // wanted here.
  const assetimport::ImportResult r = assetimport::importAsset(cut);
  EXPECT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix: only the path and the validation's heading are
  // fixed, and the reason after them is left open.
  EXPECT_EQ(r.error.rfind("cannot import \"" + cut + "\": Validation failed: ", 0), 0u) << r.error;
  // A face with a corner outside its mesh.
  const std::string outside =
      write(dir / "bad_corner.ply", "ply\nformat ascii 1.0\nelement vertex 3\n"
                                    "property float x\nproperty float y\n"
                                    "property float z\nelement face 1\n"
                                    "property list uchar int vertex_indices\n"
                                    "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 9\n");
  const assetimport::ImportResult o = assetimport::importAsset(outside);
  EXPECT_FALSE(o.ok());
  // The face lists corners 0, 1 and 9 of a mesh with three points, so its third index, number 2
  // counted from zero, is the one reported.
  EXPECT_EQ(o.error, "cannot import \"" + outside +
                         "\": Validation failed: aiMesh::mFaces[0]::mIndices[2] is out of range");
}

} // namespace

namespace {

// The importing process writes an embedded texture only inside its folder,
// whatever path the reading process's message gives: one outside it (or
// climbing out of it) refuses the import, writes nothing and leaves no
// folder.
TEST(Look, EmbeddedTexturesOutsideTheirFolderAreRefused) {
  TempDir dir;
  const std::string folder = (fs::absolute(dir.path()) / "scene_textures").string();
  // A file beside the folder, one that climbs out through "..", one in a subfolder and one in
  // another directory. The third shows that lying somewhere below the folder is not enough: a
  // texture must be directly in it.
  for (const std::string &path :
       {(fs::absolute(dir.path()) / "elsewhere.png").string(), folder + "/../escape.png",
        folder + "/sub/deeper.png", (fs::absolute(dir.path()) / "other/planted.png").string()}) {
    SCOPED_TRACE(path);
    memhost::MemDocument doc;
    // The sink is filled by hand in place of the reading process, which lets the test give paths
    // that a normal import would not produce.
    assetimport::detail::DocumentSink sink(doc, {});
    sink.embeddedTexture(path, "bytes");
    assetimport::ImportStats stats;
    std::string error;
    EXPECT_FALSE(assetimport::detail::writeEmbeddedTextures(folder, sink, stats, error));
    EXPECT_EQ(error, "the reading process named an embedded texture outside its folder \"" +
                         folder + "\": \"" + path + "\"");
    EXPECT_FALSE(fs::exists(path));
    // The folder must not even be created for a refused path. This also keeps the rounds
    // independent, as they share one temporary directory.
    EXPECT_FALSE(fs::exists(folder));
  }
  // Inside it, with the folder named with or without its last slash.
  for (const std::string &named : {folder, folder + "/"}) {
    memhost::MemDocument doc;
    assetimport::detail::DocumentSink sink(doc, {});
    sink.embeddedTexture(folder + "/wood.png", "bytes");
    assetimport::ImportStats stats;
    std::string error;
    EXPECT_TRUE(assetimport::detail::writeEmbeddedTextures(named, sink, stats, error)) << error;
    EXPECT_EQ(testsupport::readFile(folder + "/wood.png"), "bytes");
  }
}

// A textures folder made for textures of which none could be written is
// removed again: a full disk leaves no empty folder behind.
TEST(Look, NoTexturesFolderIsLeftWhenNoneIsWritten) {
  TempDir dir;
  const std::string disk = (fs::absolute(dir.path()) / "disk").string();
  fs::create_directory(disk);
  // A tiny file system of its own makes a full disk reproducible without touching the real one.
  // Mounting needs privileges, so the test is skipped where they are lacking.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Fills all 16 KiB, leaving no room for the 64 KiB texture, so the write has to fail with
  // ENOSPC.
  testsupport::writeFile(disk + "/full", std::string(16 << 10, 'x'));
  const std::string folder = disk + "/scene_textures";
  memhost::MemDocument doc;
  assetimport::detail::DocumentSink sink(doc, {});
  sink.embeddedTexture(folder + "/wood.png", std::string(64 << 10, 'w'));
  assetimport::ImportStats stats;
  std::string error;
  // EXPECT rather than ASSERT from here on, so that a failure does not leave the test before the
  // file system is unmounted from the temporary directory.
  EXPECT_FALSE(assetimport::detail::writeEmbeddedTextures(folder, sink, stats, error));
  EXPECT_EQ(error, "cannot write its embedded texture \"" + folder +
                       "/wood.png\": " + std::strerror(ENOSPC));
  EXPECT_FALSE(fs::exists(folder));
  ::umount2(disk.c_str(), MNT_DETACH);
}

} // namespace

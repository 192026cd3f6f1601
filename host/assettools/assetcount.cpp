// assetcount: what the export of an asset file must hold, counted straight
// from the asset library's scene (not from the host document), and, given
// the .vdx the export wrote, whether the file agrees.
//
//   assetcount MODEL              prints the expected counts
//   assetcount MODEL --vdx FILE   also reads FILE and compares
//   assetcount --extensions       the extensions the asset library reads
//
// Exit codes: 0 counts printed (and agreeing), 1 a count disagrees, 2 usage,
// 3 the asset library refuses the model, 4 the .vdx cannot be read, 5 the
// counts agree but the geometry does not (see below).
//
// Geometry: the asset library's own triangulation of the model (its
// Triangulate step) gives the triangles, the world bounding box and the
// world surface area, after the importer's unit and axes; the export's
// meshes (lights' stand-ins aside) must give the same, within the tolerance
// below.
//
// The counts follow from the shared rules (asset_rules.h) and the exporter's
// way of writing a scene: one root group, a group per host object, one
// object with one "triangles" mesh and one material block per material of a
// polygon object, an octahedron (6 vertices, 8 triangles, one material) per
// light, and a camera block per camera. Triangles are counted as corners - 2
// per polygon, whatever the split; vertices as the distinct points the
// polygons of each part use.
#include "asset_rules.h"
#include "polygon_cut.h"
#include "scene_read.h"

#ifdef ASSETCOUNT_HAVE_VDX
#include "vdx_reader.h"
#endif

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct Expected {
  std::uint64_t groups = 1; // the document's root group
  std::uint64_t objects = 0;
  std::uint64_t meshes = 0;
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  std::uint64_t materials = 0;
  std::uint64_t cameras = 0;
  std::uint64_t lights = 0;
};

std::string name(const aiString &s) {
  return std::string(s.C_Str(), s.length);
}

bool polygonMesh(const aiMesh *mesh) {
  if (!assetimport::isUsableMesh(mesh))
    return false;
  for (unsigned f = 0; f < mesh->mNumFaces; ++f)
    if (assetimport::isPolygonFace(mesh->mFaces[f], mesh->mNumVertices))
      return true;
  return false;
}

Expected countScene(const aiScene &scene) {
  Expected e;
  // Pre-order, children in order: the first node of each name.
  std::vector<const aiNode *> order;
  std::unordered_map<std::string, const aiNode *> first;
  std::unordered_set<const aiNode *> seen;
  std::vector<const aiNode *> stack;
  if (scene.mRootNode)
    stack.push_back(scene.mRootNode);
  while (!stack.empty()) {
    const aiNode *n = stack.back();
    stack.pop_back();
    if (!seen.insert(n).second)
      continue;
    order.push_back(n);
    first.emplace(name(n->mName), n);
    for (unsigned i = n->mChildren ? n->mNumChildren : 0; i-- > 0;)
      if (n->mChildren[i])
        stack.push_back(n->mChildren[i]);
  }

  std::unordered_set<const aiNode *> animated;
  if (scene.mAnimations && scene.mNumAnimations > 0 && scene.mAnimations[0]) {
    const aiAnimation &a = *scene.mAnimations[0];
    for (unsigned i = 0; a.mChannels && i < a.mNumChannels; ++i)
      if (a.mChannels[i]) {
        auto it = first.find(name(a.mChannels[i]->mNodeName));
        if (it != first.end())
          animated.insert(it->second);
      }
  }

  auto hasPolygons = [&](const aiNode &n) {
    for (unsigned i = 0; n.mMeshes && i < n.mNumMeshes; ++i)
      if (n.mMeshes[i] < scene.mNumMeshes && scene.mMeshes &&
          polygonMesh(scene.mMeshes[n.mMeshes[i]]))
        return true;
    return false;
  };

  // Cameras and lights. A node's first camera, or without cameras its first
  // light, may become the node's object; every other one is an object of
  // its own.
  std::unordered_map<const aiNode *, int> itemsOf; // named items per node
  auto place = [&](const aiString &itemName, const aiVector3D &pos, const aiVector3D &dir,
                   const aiVector3D &up) {
    auto it = first.find(name(itemName));
    if (it == first.end()) {
      ++e.groups; // a top-level object of its own
      return;
    }
    const aiNode &n = *it->second;
    const bool candidate = itemsOf[&n]++ == 0;
    const bool itself =
        candidate &&
        assetimport::becomesNodeItself(
            hasPolygons(n), n.mChildren && n.mNumChildren > 0, animated.count(&n) != 0,
            assetimport::isPlainPlacement(assetimport::itemPosition(pos, &n), dir, up));
    if (!itself)
      ++e.groups; // a child object of the node
  };
  // Cameras first: a node named by both becomes the camera.
  for (unsigned i = 0; scene.mCameras && i < scene.mNumCameras; ++i)
    if (const aiCamera *c = scene.mCameras[i]) {
      ++e.cameras;
      place(c->mName, c->mPosition, c->mLookAt, c->mUp);
    }
  for (unsigned i = 0; scene.mLights && i < scene.mNumLights; ++i)
    if (const aiLight *l = scene.mLights[i]; l && assetimport::isTakenLight(*l)) {
      ++e.lights;
      place(l->mName, l->mPosition, l->mDirection, l->mUp);
    }

  for (const aiNode *n : order) {
    if (n == scene.mRootNode &&
        assetimport::rootIsLeftOut(*n, itemsOf.count(n) != 0, animated.count(n) != 0))
      continue;
    ++e.groups;
    // Parts: one per material among the node's polygon meshes.
    std::map<std::int64_t, std::uint64_t> partVertices;
    for (unsigned i = 0; n->mMeshes && i < n->mNumMeshes; ++i) {
      if (!scene.mMeshes || n->mMeshes[i] >= scene.mNumMeshes)
        continue;
      const aiMesh *mesh = scene.mMeshes[n->mMeshes[i]];
      if (!polygonMesh(mesh))
        continue;
      const std::int64_t material =
          mesh->mMaterialIndex < scene.mNumMaterials ? std::int64_t(mesh->mMaterialIndex) : -1;
      std::vector<bool> used(mesh->mNumVertices, false);
      std::uint64_t distinct = 0;
      for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace &face = mesh->mFaces[f];
        if (!assetimport::isPolygonFace(face, mesh->mNumVertices))
          continue;
        // Concave faces of more than four corners are cut as the importer
        // cuts them: a face that crosses itself may keep fewer triangles,
        // and fewer of its corners.
        std::vector<unsigned> corners(face.mIndices, face.mIndices + face.mNumIndices);
        if (face.mNumIndices > 4) {
          std::vector<hostapi::Vector> p;
          for (unsigned k : corners) {
            const aiVector3D &v = mesh->mVertices[k];
            p.push_back({v.x, v.y, 0.0 - v.z});
          }
          if (!assetimport::isConvexPolygon(p)) {
            const assetimport::PolygonCut cut = assetimport::cutPolygon(p);
            e.triangles += cut.triangles.size();
            std::vector<unsigned> kept;
            for (const auto &t : cut.triangles)
              kept.insert(kept.end(), {corners[t[0]], corners[t[1]], corners[t[2]]});
            corners = std::move(kept);
          } else {
            e.triangles += face.mNumIndices - 2;
          }
        } else {
          e.triangles += face.mNumIndices - 2;
        }
        for (unsigned k : corners)
          if (!used[k]) {
            used[k] = true;
            ++distinct;
          }
      }
      partVertices[material] += distinct;
    }
    for (const auto &[material, vertices] : partVertices) {
      (void)material;
      ++e.objects;
      ++e.meshes;
      ++e.materials;
      e.vertices += vertices;
    }
  }
  e.objects += e.lights;
  e.meshes += e.lights;
  e.materials += e.lights;
  e.vertices += 6 * e.lights;
  e.triangles += 8 * e.lights;
  return e;
}

struct Row {
  const char *what;
  std::uint64_t expected;
  std::uint64_t found;
};

// ---------------------------------------------------------------- geometry

// The tolerance: box corners within 1e-4 of the box's diagonal, the area
// within 0.1 % (both with a floor for models of no extent).
constexpr double kBoxTolerance = 1e-4;
constexpr double kAreaTolerance = 1e-3;

struct Geometry {
  std::uint64_t triangles = 0;
  double area = 0;
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  bool any = false;

  void point(const double p[3]) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = any ? std::min(lo[k], p[k]) : p[k];
      hi[k] = any ? std::max(hi[k], p[k]) : p[k];
    }
    any = true;
  }
  void triangle(const double a[3], const double b[3], const double c[3]) {
    // Corners at infinity (or not a number) count, but add no area or box.
    for (const double *p : {a, b, c})
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        ++triangles;
        return;
      }
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                         u[0] * v[1] - u[1] * v[0]};
    area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    point(a);
    point(b);
    point(c);
    ++triangles;
  }
  double diagonal() const {
    double d = 0;
    for (int k = 0; k < 3; ++k)
      d += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    return std::sqrt(d);
  }
};

void printGeometry(const char *prefix, const Geometry &g) {
  std::printf("%striangles %llu\n%sarea %.9g\n%sbox %.9g %.9g %.9g  %.9g %.9g %.9g\n", prefix,
              (unsigned long long)g.triangles, prefix, g.area, prefix, g.lo[0], g.lo[1], g.lo[2],
              g.hi[0], g.hi[1], g.hi[2]);
}

// The library's triangulation, in world coordinates after the unit and axes.
bool libraryGeometry(const char *model, Geometry &g) {
  Assimp::Importer importer;
  assetimport::configureImporter(importer);
  const aiScene *scene = assetimport::readModel(importer, model, aiProcess_Triangulate).scene;
  if (!scene || !scene->mRootNode)
    return scene != nullptr;
  const aiMatrix4x4 top = assetimport::unitFrame(*scene, 0).matrix();
  std::vector<std::pair<const aiNode *, aiMatrix4x4>> stack{
      {scene->mRootNode, top * scene->mRootNode->mTransformation}};
  std::unordered_set<const aiNode *> seen;
  while (!stack.empty()) {
    const aiNode *node = stack.back().first;
    const aiMatrix4x4 world = stack.back().second;
    stack.pop_back();
    if (!seen.insert(node).second)
      continue;
    for (unsigned i = 0; node->mMeshes && i < node->mNumMeshes; ++i) {
      if (!scene->mMeshes || node->mMeshes[i] >= scene->mNumMeshes)
        continue;
      const aiMesh *mesh = scene->mMeshes[node->mMeshes[i]];
      if (!assetimport::isUsableMesh(mesh))
        continue;
      for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace &face = mesh->mFaces[f];
        if (!assetimport::isPolygonFace(face, mesh->mNumVertices))
          continue;
        // Triangulated; what is left of more corners, a fan.
        double p[3][3];
        auto at = [&](unsigned k, double out[3]) {
          const aiVector3D v = world * mesh->mVertices[face.mIndices[k]];
          out[0] = v.x;
          out[1] = v.y;
          out[2] = v.z;
        };
        at(0, p[0]);
        for (unsigned k = 1; k + 1 < face.mNumIndices; ++k) {
          at(k, p[1]);
          at(k + 1, p[2]);
          g.triangle(p[0], p[1], p[2]);
        }
      }
    }
    for (unsigned i = node->mChildren ? node->mNumChildren : 0; i-- > 0;)
      if (node->mChildren[i])
        stack.emplace_back(node->mChildren[i], world * node->mChildren[i]->mTransformation);
  }
  return true;
}

#ifdef ASSETCOUNT_HAVE_VDX
using Matrix4 = std::array<double, 16>; // row-major, points as rows: p * M

Matrix4 product(const Matrix4 &a, const Matrix4 &b) {
  Matrix4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        r[std::size_t(4 * i + j)] += a[std::size_t(4 * i + k)] * b[std::size_t(4 * k + j)];
  return r;
}

bool isLightStandIn(const kel::vdx::Node &object) {
  for (kel::vdx::Kind kind : {kel::vdx::Kind::CapturedShader, kel::vdx::Kind::Shader})
    for (const kel::vdx::Node *shader : object.findAll(kind))
      for (const std::string &n : shader->names)
        if (n == "kel_point_light" || n == "kel_mesh_light")
          return true;
  return false;
}

// The export's meshes in world coordinates: every group's and object's
// transform applied from the inside out.
void vdxGeometry(const kel::vdx::Node &node, const Matrix4 &world, Geometry &g) {
  for (const kel::vdx::Node &child : node.children) {
    if (child.kind != kel::vdx::Kind::Group && child.kind != kel::vdx::Kind::Object)
      continue;
    Matrix4 local = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (const kel::vdx::Node *t = child.child(kel::vdx::Kind::Transform);
        t && t->numbers.size() == 16)
      std::copy(t->numbers.begin(), t->numbers.end(), local.begin());
    const Matrix4 here = product(local, world);
    if (child.kind == kel::vdx::Kind::Object) {
      if (isLightStandIn(child))
        continue;
      for (const kel::vdx::Node *geometry : child.childrenOf(kel::vdx::Kind::Geometry)) {
        const auto v = geometry->floats("vertices");
        const auto t = geometry->ints("triangles");
        if (!v || !t)
          continue;
        auto at = [&](std::int32_t index, double out[3]) {
          const std::size_t i = std::size_t(index) * 3;
          const double x = (*v)[i], y = (*v)[i + 1], z = (*v)[i + 2];
          for (int k = 0; k < 3; ++k)
            out[k] = x * here[std::size_t(k)] + y * here[std::size_t(4 + k)] +
                     z * here[std::size_t(8 + k)] + here[std::size_t(12 + k)];
        };
        for (std::size_t k = 0; k + 2 < t->size(); k += 3) {
          double p[3][3];
          bool inside = true;
          for (int c = 0; c < 3; ++c) {
            const std::int32_t index = (*t)[k + std::size_t(c)];
            inside = inside && index >= 0 && std::size_t(index) * 3 + 2 < v->size();
            if (inside)
              at(index, p[c]);
          }
          if (inside)
            g.triangle(p[0], p[1], p[2]);
        }
      }
    }
    vdxGeometry(child, here, g);
  }
}
#endif

} // namespace

int main(int argc, char **argv) {
  const char *model = nullptr;
  const char *vdx = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--extensions") == 0) {
      // The extensions the asset library reads, one per line.
      Assimp::Importer importer;
      std::string all;
      importer.GetExtensionList(all);
      for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos)
          end = all.size();
        std::string item = all.substr(start, end - start);
        if (item.rfind("*", 0) == 0)
          item.erase(0, 1);
        std::printf("%s\n", item.c_str());
        start = end + 1;
      }
      return 0;
    }
    if (std::strcmp(argv[i], "--vdx") == 0 && i + 1 < argc)
      vdx = argv[++i];
    else if (!model && argv[i][0] != '-')
      model = argv[i];
    else {
      std::fprintf(stderr, "usage: assetcount MODEL [--vdx FILE]\n");
      return 2;
    }
  }
  if (!model) {
    std::fprintf(stderr, "usage: assetcount MODEL [--vdx FILE]\n");
    return 2;
  }
  Assimp::Importer importer;
  assetimport::configureImporter(importer);
  const assetimport::SceneRead read = assetimport::readModel(importer, model);
  const aiScene *scene = read.scene;
  if (!scene) {
    std::printf("refused %s\n", read.error.c_str());
    return 3;
  }
  Expected e = countScene(*scene);
  // The unit and axes, when they change anything, are one object at the top.
  if (!assetimport::unitFrame(*scene, 0).identity())
    ++e.groups;
  Geometry expectedGeometry;
  if (!libraryGeometry(model, expectedGeometry)) {
    std::printf("refused by the library's triangulation\n");
    return 3;
  }
  std::printf("groups %llu\nobjects %llu\nmeshes %llu\nvertices %llu\ntriangles %llu\n"
              "materials %llu\ncameras %llu\nlights %llu\n",
              (unsigned long long)e.groups, (unsigned long long)e.objects,
              (unsigned long long)e.meshes, (unsigned long long)e.vertices,
              (unsigned long long)e.triangles, (unsigned long long)e.materials,
              (unsigned long long)e.cameras, (unsigned long long)e.lights);
  printGeometry("library ", expectedGeometry);
  if (!vdx)
    return 0;
#ifdef ASSETCOUNT_HAVE_VDX
  const kel::vdx::ParseResult parsed = kel::vdx::parseFile(vdx);
  if (!parsed.ok()) {
    std::printf("unreadable %s at byte %zu: %s\n", vdx, parsed.error.offset,
                parsed.error.message.c_str());
    return 4;
  }
  const kel::vdx::Counts c = kel::vdx::count(*parsed.document);
  const Row rows[] = {
      {"groups", e.groups, c.groups},          {"objects", e.objects, c.objects},
      {"meshes", e.meshes, c.meshes},          {"vertices", e.vertices, c.vertices},
      {"triangles", e.triangles, c.triangles}, {"materials", e.materials, c.materials},
      {"cameras", e.cameras, c.cameras},
  };
  int status = 0;
  for (const Row &r : rows)
    if (r.expected != r.found) {
      std::printf("disagree %s: the model gives %llu, the export holds %llu\n", r.what,
                  (unsigned long long)r.expected, (unsigned long long)r.found);
      status = 1;
    }
  if (status != 0)
    return status;
  Geometry got;
  vdxGeometry(*parsed.document, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, got);
  printGeometry("export ", got);
  const Geometry &want = expectedGeometry;
  const double boxTolerance = kBoxTolerance * std::max(want.diagonal(), 1e-3);
  const double areaTolerance =
      kAreaTolerance * want.area + 1e-9 * want.diagonal() * want.diagonal();
  if (got.triangles != want.triangles) {
    std::printf("geometry triangles: the library's triangulation gives %llu, the export holds "
                "%llu\n",
                (unsigned long long)want.triangles, (unsigned long long)got.triangles);
    status = 5;
  }
  if (got.any != want.any) {
    std::printf("geometry box: the library gives %s, the export %s\n", want.any ? "one" : "none",
                got.any ? "one" : "none");
    status = 5;
  } else if (want.any) {
    double worst = 0;
    for (int k = 0; k < 3; ++k)
      worst =
          std::max({worst, std::fabs(got.lo[k] - want.lo[k]), std::fabs(got.hi[k] - want.hi[k])});
    if (!(worst <= boxTolerance)) {
      std::printf("geometry box: off by %.6g (tolerance %.6g)\n", worst, boxTolerance);
      status = 5;
    }
  }
  if (!(std::fabs(got.area - want.area) <= areaTolerance)) {
    std::printf("geometry area: the library gives %.9g, the export %.9g (%+.3f %%)\n", want.area,
                got.area, want.area > 0 ? 100.0 * (got.area - want.area) / want.area : 0.0);
    status = 5;
  }
  if (status == 0)
    std::printf("agree\n");
  return status;
#else
  std::fprintf(stderr, "assetcount: built without the .vdx reader; --vdx is not available\n");
  return 4;
#endif
}

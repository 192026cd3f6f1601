// assetcount: what the export of an asset file must hold, counted straight
// from the asset library's scene (not from the host document), and, given
// the .vdx the export wrote, whether the file agrees.
//
//   assetcount MODEL              prints the expected counts
//   assetcount MODEL --vdx FILE   also reads FILE and compares
//   assetcount --extensions       the extensions the asset library reads
//
// Exit codes: 0 counts printed (and agreeing), 1 a count disagrees, 2 usage,
// 3 the asset library refuses the model, 4 the .vdx cannot be read.
//
// The counts follow from the shared rules (asset_rules.h) and the exporter's
// way of writing a scene: one root group, a group per host object, one
// object with one "triangles" mesh and one material block per material of a
// polygon object, an octahedron (6 vertices, 8 triangles, one material) per
// light, and a camera block per camera. Triangles are counted as corners - 2
// per polygon, whatever the split; vertices as the distinct points the
// polygons of each part use.
#include "asset_rules.h"

#ifdef ASSETCOUNT_HAVE_VDX
#include "vdx_reader.h"
#endif

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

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
        e.triangles += face.mNumIndices - 2;
        for (unsigned k = 0; k < face.mNumIndices; ++k)
          if (!used[face.mIndices[k]]) {
            used[face.mIndices[k]] = true;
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
  const aiScene *scene = importer.ReadFile(model, assetimport::kReadFlags);
  if (!scene) {
    std::printf("refused %s\n", importer.GetErrorString());
    return 3;
  }
  const Expected e = countScene(*scene);
  std::printf("groups %llu\nobjects %llu\nmeshes %llu\nvertices %llu\ntriangles %llu\n"
              "materials %llu\ncameras %llu\nlights %llu\n",
              (unsigned long long)e.groups, (unsigned long long)e.objects,
              (unsigned long long)e.meshes, (unsigned long long)e.vertices,
              (unsigned long long)e.triangles, (unsigned long long)e.materials,
              (unsigned long long)e.cameras, (unsigned long long)e.lights);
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
  if (status == 0)
    std::printf("agree\n");
  return status;
#else
  std::fprintf(stderr, "assetcount: built without the .vdx reader; --vdx is not available\n");
  return 4;
#endif
}

// The few decisions the asset importer and the counting tool (assetcount)
// must share: how the asset library is set up, which faces are polygons,
// which lights are taken, where cameras and lights go in the tree, and when
// the scene's root node is left out. Everything else each side works out on
// its own.
#pragma once

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace assetimport {

// No post-processing: no triangulation, no welding, no validation step that
// would refuse usable files (point clouds, lights without a node); the
// importer checks every index it uses itself.
constexpr unsigned kReadFlags = 0;

// Deepest object tree the importer builds (the in-memory host refuses deeper
// ones, and the exporter's walk recurses over the depth).
constexpr int kMaxDepth = 256;

inline void configureImporter(Assimp::Importer &importer) {
  // No helper nodes for pivots: one node per object, as the artist made it.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // No dummy skeleton meshes for files that hold only bones.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
  // Collada nodes under the names the artist gave them, not their ids.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_COLLADA_USE_COLLADA_NAMES, true);
}

// A face with three or more corners, each inside the mesh's vertices.
inline bool isPolygonFace(const aiFace &face, unsigned vertexCount) {
  if (face.mNumIndices < 3 || !face.mIndices)
    return false;
  for (unsigned k = 0; k < face.mNumIndices; ++k)
    if (face.mIndices[k] >= vertexCount)
      return false;
  return true;
}

// A mesh the importer can read at all: vertices present.
inline bool isUsableMesh(const aiMesh *mesh) {
  return mesh && mesh->mVertices && mesh->mNumVertices > 0 && mesh->mFaces && mesh->mNumFaces > 0;
}

// Point, spot, directional and area lights; ambient and undefined ones are
// left out (the host has no such light object).
inline bool isTakenLight(const aiLight &light) {
  return light.mType == aiLightSource_POINT || light.mType == aiLightSource_SPOT ||
         light.mType == aiLightSource_DIRECTIONAL || light.mType == aiLightSource_AREA;
}

inline bool nearlyEqual(double a, double b) {
  return std::fabs(a - b) <= 1e-6;
}

inline bool isIdentity(const aiMatrix4x4 &m) {
  const aiMatrix4x4 one;
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c)
      if (!nearlyEqual(m[r][c], one[r][c]))
        return false;
  return true;
}

// Whether a camera or light at `position` looking along `direction` with
// `up` sits in its node's frame unchanged: at the origin, looking down -z
// (+z in the host's frame), up along y. A zero direction (a point light)
// counts as unchanged; so does a zero up vector.
inline bool isPlainPlacement(const aiVector3D &position, const aiVector3D &direction,
                             const aiVector3D &up) {
  if (position.Length() > 1e-6)
    return false;
  const double d = direction.Length();
  if (d > 1e-12 && !(nearlyEqual(direction.x / d, 0) && nearlyEqual(direction.y / d, 0) &&
                     nearlyEqual(direction.z / d, -1)))
    return false;
  const double u = up.Length();
  if (u > 1e-12 &&
      !(nearlyEqual(up.x / u, 0) && nearlyEqual(up.y / u, 1) && nearlyEqual(up.z / u, 0)))
    return false;
  return true;
}

// The position of a camera or light inside its node. The glTF reader copies
// the node's translation into the camera's position although the node keeps
// it, which would place the camera twice as far; a position equal to its
// node's (non-zero) translation is therefore taken as the origin.
inline aiVector3D itemPosition(const aiVector3D &position, const aiNode *node) {
  if (!node)
    return position;
  const aiMatrix4x4 &m = node->mTransformation;
  const aiVector3D t(m.a4, m.b4, m.c4);
  if (t.Length() > 0 && nearlyEqual(position.x, t.x) && nearlyEqual(position.y, t.y) &&
      nearlyEqual(position.z, t.z))
    return aiVector3D(0, 0, 0);
  return position;
}

// A camera or light named after a node becomes that node's object itself
// when the node carries no polygon mesh and either its placement is plain or
// the node has no children and no animation to carry; otherwise it becomes
// a child object of the node, named after it. One without a node becomes a
// top-level object.
inline bool becomesNodeItself(bool nodeHasPolygons, bool nodeHasChildren, bool nodeAnimated,
                              bool plainPlacement) {
  if (nodeHasPolygons)
    return false;
  return plainPlacement || (!nodeHasChildren && !nodeAnimated);
}

// The root node is left out (its children become the top-level objects)
// when it is a plain container: no meshes, an identity transform, no camera
// or light of its name and no animation.
inline bool rootIsLeftOut(const aiNode &root, bool namedByCameraOrLight, bool animated) {
  return root.mNumMeshes == 0 && isIdentity(root.mTransformation) && !namedByCameraOrLight &&
         !animated;
}

} // namespace assetimport

// The few decisions the asset importer and the counting tool (assetcount)
// must share: how the asset library is set up, which faces are polygons,
// which lights are taken, where cameras and lights go in the tree, and when
// the scene's root node is left out. Everything else each side works out on
// its own.
#pragma once

#include "up_axis.h"

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace assetimport {

// No post-processing but the library's own validation of the scene: no
// triangulation, no welding. It runs after the read has left out what the
// document can do without (scene_read.h); a file whose scene it still
// refuses (a truncated model that leaves nothing, a face without indices) is
// refused with the library's reason; the importer still checks every index
// it uses itself.
constexpr unsigned kReadFlags = aiProcess_ValidateDataStructure;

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

// ---------------------------------------------------------------- units, axes

// The host document is in centimetres, +Y up. A file's unit and up axis,
// and the conversion applied once at the top of the hierarchy.
struct UnitFrame {
  double factor = 1;               // centimetres per file unit
  std::string unit = "centimetre"; // what the file's unit was taken to be
  std::string source;              // why ("glTF", "FBX unit scale factor", ...)
  aiMatrix4x4 axes;                // the file's axes turned to +Y up
  std::string up = "+Y";           // the file's up axis
  bool identity() const { return factor == 1 && axes.IsIdentity(); }
  aiMatrix4x4 matrix() const {
    aiMatrix4x4 s;
    aiMatrix4x4::Scaling(aiVector3D(float(factor), float(factor), float(factor)), s);
    return s * axes;
  }
};

// The name of a unit of `cm` centimetres.
inline std::string unitName(double cm) {
  static const std::pair<double, const char *> kNames[] = {
      {0.1, "millimetre"}, {1, "centimetre"}, {2.54, "inch"},
      {30.48, "foot"},     {100, "metre"},    {100000, "kilometre"}};
  for (const auto &[size, name] : kNames)
    if (std::fabs(cm - size) <= 1e-9 * size)
      return name;
  char text[64];
  std::snprintf(text, sizeof text, "%g cm", cm);
  return text;
}

// A number of the scene's metadata, whatever its stored type.
inline bool metadataNumber(const aiScene &scene, const char *key, double &out) {
  const aiMetadata *md = scene.mMetaData;
  if (!md)
    return false;
  for (unsigned i = 0; i < md->mNumProperties; ++i) {
    if (std::string(md->mKeys[i].C_Str()) != key || !md->mValues[i].mData)
      continue;
    const aiMetadataEntry &e = md->mValues[i];
    switch (e.mType) {
    case AI_INT32:
      out = *static_cast<const std::int32_t *>(e.mData);
      return true;
    case AI_UINT64:
      out = double(*static_cast<const std::uint64_t *>(e.mData));
      return true;
    case AI_FLOAT:
      out = *static_cast<const float *>(e.mData);
      return true;
    case AI_DOUBLE:
      out = *static_cast<const double *>(e.mData);
      return true;
    default:
      return false;
    }
  }
  return false;
}

inline std::string metadataText(const aiScene &scene, const char *key) {
  aiString s;
  if (scene.mMetaData && scene.mMetaData->Get(key, s))
    return std::string(s.C_Str(), s.length);
  return {};
}

// The unit and the axes of a scene as the asset library read it, and the
// conversion into the host's centimetres and +Y up. `overrideFactor` > 0
// replaces the factor for every format.
//
// - glTF and X3D are in metres by definition; the library hands Collada in
//   metres (it applies the file's unit element) and IFC in metres: x100.
// - FBX gives its unit as the unit scale factor, centimetres per file unit.
// - Every other format: centimetres.
// - Axes: a reader that reports the file's axes (FBX: up, front and coord
//   axis with their signs) has them turned to +Y up; Collada's and IFC's up
//   axis the library turns itself.
inline UnitFrame unitFrame(const aiScene &scene, double overrideFactor,
                           const std::string &overrideUp = {}) {
  UnitFrame f;
  const std::string format = metadataText(scene, "SourceAsset_Format");
  auto has = [&format](const char *word) { return format.find(word) != std::string::npos; };
  double fbxUnit = 0;
  if (has("glTF")) {
    f = {100, "metre", "glTF", {}, "+Y"};
  } else if (has("Collada")) {
    f = {100, "metre", "Collada, after its unit element", {}, "+Y"};
  } else if (has("Industry Foundation Classes")) {
    f = {100, "metre", "IFC", {}, "+Y"};
  } else if (has("X3D")) {
    f = {100, "metre", "X3D", {}, "+Y"};
  } else if (metadataNumber(scene, "UnitScaleFactor", fbxUnit) && std::isfinite(fbxUnit) &&
             fbxUnit > 0) {
    f.factor = fbxUnit;
    f.unit = unitName(fbxUnit);
    f.source = "the file's unit scale factor";
  } else {
    f.source = "the format gives no unit";
  }
  if (overrideFactor > 0) {
    f.factor = overrideFactor;
    f.source = "--unit-scale";
  }
  double up = 0, upSign = 0, front = 0, frontSign = 0, coord = 0, coordSign = 0;
  if (metadataNumber(scene, "UpAxis", up) && metadataNumber(scene, "UpAxisSign", upSign) &&
      metadataNumber(scene, "FrontAxis", front) &&
      metadataNumber(scene, "FrontAxisSign", frontSign) &&
      metadataNumber(scene, "CoordAxis", coord) &&
      metadataNumber(scene, "CoordAxisSign", coordSign)) {
    const int u = int(up), fr = int(front), c = int(coord);
    const bool valid = u >= 0 && u < 3 && fr >= 0 && fr < 3 && c >= 0 && c < 3 && u != fr &&
                       u != c && fr != c && std::fabs(upSign) == 1 && std::fabs(frontSign) == 1 &&
                       std::fabs(coordSign) == 1;
    if (valid) {
      // Rows: the host's x, y (up) and z (front) in the file's axes.
      aiMatrix4x4 m;
      for (unsigned r = 0; r < 3; ++r)
        for (unsigned k = 0; k < 3; ++k)
          m[r][k] = 0;
      m[0][c] = float(coordSign);
      m[1][u] = float(upSign);
      m[2][fr] = float(frontSign);
      f.axes = m;
      f.up = std::string(upSign > 0 ? "+" : "-") + "XYZ"[u];
    }
  }
  double rows[3][3];
  if (!overrideUp.empty() && memhost::upAxisTurn(overrideUp, rows)) {
    aiMatrix4x4 turn;
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned k = 0; k < 3; ++k)
        turn[r][k] = float(rows[r][k]);
    f.axes = turn;
    f.up = overrideUp;
  }
  return f;
}

} // namespace assetimport

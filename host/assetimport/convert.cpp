// The conversion of the asset library's scene into the operations that build
// the host document (sink.h).
#include "convert.h"

#include "asset_rules.h"
#include "hostmath.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace assetimport {

using hostapi::Matrix;
using hostapi::Vector;

namespace detail {

namespace {

constexpr std::int32_t kRotationOrder = memhost::kDefaultRotationOrder;

// Files without a frame rate of their own count time in this many ticks per
// second (the asset library's convention).
constexpr double kDefaultTicksPerSecond = 25.0;

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- vectors

Vector sub(const Vector &a, const Vector &b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector scale(const Vector &a, double s) {
  return {a.x * s, a.y * s, a.z * s};
}
double dot(const Vector &a, const Vector &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vector cross(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(const Vector &a) {
  return std::sqrt(dot(a, a));
}
bool finite(const Vector &a) {
  return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z);
}

// The asset library's frame is right-handed, the host's left-handed: a point
// (x, y, z) is (x, y, -z) in the host, and a matrix M is F * M * F with
// F = diag(1, 1, -1). (0 - z rather than -z: no negative zeros.)
double flip(double z) {
  return 0.0 - z;
}
Vector hostPoint(const aiVector3D &v) {
  return {v.x, v.y, flip(v.z)};
}

Matrix hostMatrix(const aiMatrix4x4 &m) {
  Matrix r;
  r.off = {m.a4, m.b4, flip(m.c4)};
  r.v1 = {m.a1, m.b1, flip(m.c1)};
  r.v2 = {m.a2, m.b2, flip(m.c2)};
  r.v3 = {flip(m.a3), flip(m.b3), m.c3};
  return r;
}

Matrix hostRotation(const aiMatrix3x3 &m) {
  Matrix r;
  r.v1 = {m.a1, m.b1, flip(m.c1)};
  r.v2 = {m.a2, m.b2, flip(m.c2)};
  r.v3 = {flip(m.a3), flip(m.b3), m.c3};
  return r;
}

// A unit vector perpendicular to z.
Vector perpendicular(const Vector &z) {
  Vector y = std::fabs(z.y) < 0.9 ? Vector{0, 1, 0} : Vector{1, 0, 0};
  y = sub(y, scale(z, dot(y, z)));
  return scale(y, 1.0 / length(y));
}

// The placement of a camera or light inside its node: at `position`, its z
// axis along `direction`, its y axis towards `up` (host frame).
Matrix placement(const aiVector3D &position, const aiVector3D &direction, const aiVector3D &up) {
  Matrix m;
  m.off = hostPoint(position);
  Vector z = hostPoint(direction);
  const double zl = length(z);
  z = zl > 1e-12 && std::isfinite(zl) ? scale(z, 1.0 / zl) : Vector{0, 0, 1};
  Vector y = hostPoint(up);
  y = sub(y, scale(z, dot(y, z)));
  const double yl = length(y);
  y = yl > 1e-9 && std::isfinite(yl) ? scale(y, 1.0 / yl) : perpendicular(z);
  m.v1 = cross(y, z);
  m.v2 = y;
  m.v3 = z;
  if (!finite(m.off))
    m.off = {0, 0, 0};
  return m;
}

// Position, rotation (order 6) and scale of a host matrix; a mirroring
// matrix gets a negative z scale, a shear is dropped.
Placement decompose(const Matrix &m) {
  Placement p;
  p.pos = finite(m.off) ? m.off : Vector{0, 0, 0};
  Vector x = m.v1, y = m.v2, z = m.v3;
  if (!finite(x) || !finite(y) || !finite(z))
    return p;
  double sx = length(x), sy = length(y), sz = length(z);
  if (dot(x, cross(y, z)) < 0)
    sz = -sz;
  p.scale = {sx, sy, sz};
  if (std::fabs(sx) < 1e-300 || std::fabs(sy) < 1e-300 || std::fabs(sz) < 1e-300)
    return p; // no rotation can be read from a collapsed axis
  // Gram-Schmidt on the scaled-out axes.
  x = scale(x, 1.0 / sx);
  y = sub(scale(y, 1.0 / sy), scale(x, dot(scale(y, 1.0 / sy), x)));
  const double yl = length(y);
  if (yl < 1e-12)
    return p;
  y = scale(y, 1.0 / yl);
  z = cross(x, y);
  Matrix r;
  r.v1 = x;
  r.v2 = y;
  r.v3 = z;
  p.rot = rotationFromAxes(r);
  return p;
}

std::string text(const aiString &s) {
  return std::string(s.C_Str(), s.length);
}

// ---------------------------------------------------------------- conversion

struct NodeItem {
  const aiNode *node;
  NodeId parent;
  int depth;
};

class Converter {
public:
  Converter(aiScene &scene, const std::string &path, Sink &sink, ImportStats &stats)
      : scene_(scene), sink_(sink), stats_(stats) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec)
      absolute = fs::path(path);
    folder_ = absolute.parent_path().lexically_normal().string();
    fileName_ = absolute.filename().string();
    stem_ = absolute.stem().string();
  }

  // Builds the document, or says why not.
  bool run(std::string &error) {
    sink_.document(fileName_, folder_, fileName_);
    countWork();
    makeMaterials();
    if (!indexNodes(error))
      return false;
    if (!buildTree(error))
      return false;
    addLooseCamerasAndLights();
    addAnimation();
    sink_.progress(kBuildEnd);
    return true;
  }

private:
  // ------------------------------------------------------------ materials

  void makeMaterials() {
    std::set<std::string> used;
    materials_.assign(scene_.mMaterials ? scene_.mNumMaterials : 0, 0);
    materialNames_.assign(materials_.size(), std::string());
    for (unsigned i = 0; i < materials_.size(); ++i) {
      const aiMaterial *m = scene_.mMaterials[i];
      std::string name;
      aiString aname;
      if (m && m->Get(AI_MATKEY_NAME, aname) == AI_SUCCESS)
        name = text(aname);
      if (name.empty())
        name = "Material";
      // Names are unique, so that the exporter keeps every material apart.
      if (!used.insert(name).second) {
        for (int n = 1;; ++n)
          if (used.insert(name + "." + std::to_string(n)).second) {
            name += "." + std::to_string(n);
            break;
          }
      }
      materials_[i] = sink_.material(hostapi::kMaterialStandard, name);
      materialNames_[i] = name;
      ++stats_.materials;
      fillMaterial(m, materials_[i], name);
    }
  }

  void fillMaterial(const aiMaterial *m, NodeId mat, const std::string &name) {
    Vector diffuse{0.8, 0.8, 0.8};
    aiColor4D c;
    if (m && (m->Get(AI_MATKEY_COLOR_DIFFUSE, c) == AI_SUCCESS ||
              m->Get(AI_MATKEY_BASE_COLOR, c) == AI_SUCCESS)) {
      const Vector v{c.r, c.g, c.b};
      if (finite(v))
        diffuse = v;
    }
    sink_.channel(mat, hostapi::kChannelColor);
    sink_.setVector(mat, hostapi::kMatColor, diffuse);
    sink_.setFloat(mat, hostapi::kMatColorBrightness, 1.0);
    aiColor4D s;
    if (m && m->Get(AI_MATKEY_COLOR_SPECULAR, s) == AI_SUCCESS) {
      const Vector v{s.r, s.g, s.b};
      if (finite(v) && length(v) > 1e-6) {
        sink_.channel(mat, hostapi::kChannelSpecular);
        sink_.setVector(mat, hostapi::kMatSpecularColor, v);
      }
    }
    if (!m)
      return;
    aiString texture;
    if (m->GetTexture(aiTextureType_DIFFUSE, 0, &texture) != AI_SUCCESS &&
        m->GetTexture(aiTextureType_BASE_COLOR, 0, &texture) != AI_SUCCESS)
      return;
    std::string file = text(texture);
    if (file.empty())
      return;
    if (file[0] == '*' || scene_.GetEmbeddedTexture(texture.C_Str())) {
      warn("material \"" + name + "\": its texture is embedded in the file; left out");
      return;
    }
    const std::string path = texturePath(file);
    const NodeId bitmap = sink_.shader(mat, hostapi::kShaderBitmap);
    sink_.setFilename(bitmap, hostapi::kShaderBitmapFile, path);
    sink_.setLink(mat, hostapi::kMatColorShader, bitmap);
    ++stats_.textures;
  }

  // The texture's path: separators made '/', a file URL made a path, and a
  // relative path taken from the model's folder.
  std::string texturePath(std::string file) const {
    std::replace(file.begin(), file.end(), '\\', '/');
    if (file.rfind("file://", 0) == 0)
      file.erase(0, 7);
    else if (file.rfind("file:", 0) == 0)
      file.erase(0, 5);
    namespace fs = std::filesystem;
    fs::path p(file);
    if (p.is_relative())
      p = fs::path(folder_) / p;
    return p.lexically_normal().string();
  }

  // ------------------------------------------------------------ nodes

  void countWork() {
    for (unsigned i = 0; scene_.mMeshes && i < scene_.mNumMeshes; ++i)
      if (const aiMesh *mesh = scene_.mMeshes[i]; mesh && mesh->mFaces)
        totalFaces_ += mesh->mNumFaces;
  }

  // Names the first node of each name (pre-order), the meshes' uses, and
  // refuses cycles and trees that are too deep.
  bool indexNodes(std::string &error) {
    // A scene without a root node has no hierarchy; its cameras and lights
    // still come in, at the top level.
    std::vector<std::pair<const aiNode *, int>> stack;
    if (scene_.mRootNode)
      stack.emplace_back(scene_.mRootNode, 1);
    std::unordered_set<const aiNode *> seen;
    meshUses_.assign(scene_.mMeshes ? scene_.mNumMeshes : 0, 0);
    while (!stack.empty()) {
      auto [node, depth] = stack.back();
      stack.pop_back();
      if (!seen.insert(node).second) {
        error = "the node \"" + text(node->mName) + "\" appears twice in the node hierarchy";
        return false;
      }
      if (depth > kMaxDepth + 1) {
        error = "the node hierarchy is deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      firstByName_.emplace(text(node->mName), node);
      for (unsigned i = 0; node->mMeshes && i < node->mNumMeshes; ++i)
        if (node->mMeshes[i] < meshUses_.size())
          ++meshUses_[node->mMeshes[i]];
      if (!node->mChildren)
        continue;
      for (unsigned i = node->mNumChildren; i-- > 0;)
        if (node->mChildren[i])
          stack.emplace_back(node->mChildren[i], depth + 1);
    }
    // Cameras and lights find their node by name.
    for (unsigned i = 0; scene_.mCameras && i < scene_.mNumCameras; ++i)
      if (const aiCamera *c = scene_.mCameras[i]) {
        auto it = firstByName_.find(text(c->mName));
        if (it != firstByName_.end())
          camerasOf_[it->second].push_back(c);
        else
          looseCameras_.push_back(c);
      }
    for (unsigned i = 0; scene_.mLights && i < scene_.mNumLights; ++i)
      if (const aiLight *l = scene_.mLights[i]) {
        if (!isTakenLight(*l)) {
          warn("light \"" + text(l->mName) + "\": ambient and undefined lights are left out");
          continue;
        }
        auto it = firstByName_.find(text(l->mName));
        if (it != firstByName_.end())
          lightsOf_[it->second].push_back(l);
        else
          looseLights_.push_back(l);
      }
    // Animated nodes: the channels of the first animation.
    if (scene_.mAnimations && scene_.mNumAnimations > 0 && scene_.mAnimations[0]) {
      const aiAnimation &anim = *scene_.mAnimations[0];
      for (unsigned i = 0; anim.mChannels && i < anim.mNumChannels; ++i)
        if (const aiNodeAnim *ch = anim.mChannels[i]) {
          auto it = firstByName_.find(text(ch->mNodeName));
          if (it != firstByName_.end())
            animated_.insert(it->second);
        }
      if (scene_.mNumAnimations > 1)
        warn(std::to_string(scene_.mNumAnimations - 1) +
             " further animations left out; only the first is imported");
    }
    return true;
  }

  bool isAnimated(const aiNode *node) const { return animated_.count(node) != 0; }

  bool hasPolygonMesh(const aiNode &node) const {
    for (unsigned i = 0; node.mMeshes && i < node.mNumMeshes; ++i) {
      const unsigned index = node.mMeshes[i];
      if (index >= meshUses_.size())
        continue;
      const aiMesh *mesh = scene_.mMeshes[index];
      if (!isUsableMesh(mesh))
        continue;
      for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        if (isPolygonFace(mesh->mFaces[f], mesh->mNumVertices))
          return true;
    }
    return false;
  }

  bool buildTree(std::string &error) {
    if (!scene_.mRootNode)
      return true;
    const aiNode &root = *scene_.mRootNode;
    const bool rootNamed = camerasOf_.count(&root) || lightsOf_.count(&root);
    std::vector<NodeItem> stack;
    if (rootIsLeftOut(root, rootNamed, isAnimated(&root))) {
      for (unsigned i = root.mChildren ? root.mNumChildren : 0; i-- > 0;)
        if (root.mChildren[i])
          stack.push_back({root.mChildren[i], 0, 1});
    } else {
      stack.push_back({&root, 0, 1});
    }
    while (!stack.empty()) {
      const NodeItem item = stack.back();
      stack.pop_back();
      if (item.depth > kMaxDepth) {
        error = "the node hierarchy is deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
      }
      const NodeId object = makeNodeObject(*item.node, item.parent, item.depth);
      if (!object) {
        error = error_;
        return false;
      }
      objectOf_[item.node] = object;
      for (unsigned i = item.node->mChildren ? item.node->mNumChildren : 0; i-- > 0;)
        if (item.node->mChildren[i])
          stack.push_back({item.node->mChildren[i], object, item.depth + 1});
    }
    return true;
  }

  NodeId addObject(std::int32_t type, const std::string &name, NodeId parent) {
    ++stats_.objects;
    return sink_.object(type, name, parent);
  }

  void place(NodeId object, const Matrix &ml, bool animated) {
    const Placement p = decompose(ml);
    // An animated object takes its matrix from its tracks; any other keeps
    // the file's matrix exactly (shear included).
    sink_.place(object, p, kRotationOrder, animated ? nullptr : &ml);
    rotationOf_[object] = p.rot;
  }

  NodeId makeNodeObject(const aiNode &node, NodeId parent, int depth) {
    std::string name = text(node.mName);
    if (name.empty() && &node == scene_.mRootNode)
      name = stem_;
    const Matrix ml = hostMatrix(node.mTransformation);
    const bool animated = isAnimated(&node);
    const bool polygons = hasPolygonMesh(node);
    const bool children = node.mChildren && node.mNumChildren > 0;

    std::vector<const aiCamera *> cameras;
    std::vector<const aiLight *> lights;
    if (auto it = camerasOf_.find(&node); it != camerasOf_.end())
      cameras = it->second;
    if (auto it = lightsOf_.find(&node); it != lightsOf_.end())
      lights = it->second;

    NodeId object = 0;
    if (polygons) {
      object = addObject(hostapi::kObjectPolygon, name, parent);
      place(object, ml, animated);
      if (!fillPolygonObject(node, object, name))
        return 0;
    } else if (!cameras.empty() &&
               becomesNodeItself(false, children, animated, plainPlacement(*cameras.front()))) {
      object = addObject(hostapi::kObjectCamera, name, parent);
      place(object, hostmath::multiply(ml, placement(*cameras.front())), animated);
      fillCamera(*cameras.front(), object, name);
      cameras.erase(cameras.begin());
    } else if (cameras.empty() && !lights.empty() &&
               becomesNodeItself(false, children, animated, plainPlacement(*lights.front()))) {
      object = addObject(hostapi::kObjectLight, name, parent);
      place(object, hostmath::multiply(ml, placement(*lights.front())), animated);
      fillLight(*lights.front(), object);
      lights.erase(lights.begin());
    } else {
      object = addObject(hostapi::kObjectNull, name, parent);
      place(object, ml, animated);
    }
    // Cameras and lights that did not become the node: children of it.
    if ((!cameras.empty() || !lights.empty()) && depth + 1 > kMaxDepth) {
      error_ = "the node hierarchy is deeper than " + std::to_string(kMaxDepth) + " levels";
      return 0;
    }
    for (const aiCamera *c : cameras) {
      const NodeId child = addObject(hostapi::kObjectCamera, text(c->mName), object);
      place(child, placement(*c), false);
      fillCamera(*c, child, text(c->mName));
    }
    for (const aiLight *l : lights) {
      const NodeId child = addObject(hostapi::kObjectLight, text(l->mName), object);
      place(child, placement(*l), false);
      fillLight(*l, child);
    }
    releaseMeshes(node);
    return object;
  }

  // Frees the asset library's meshes that no further node uses.
  void releaseMeshes(const aiNode &node) {
    for (unsigned i = 0; node.mMeshes && i < node.mNumMeshes; ++i) {
      const unsigned index = node.mMeshes[i];
      if (index >= meshUses_.size() || meshUses_[index] == 0)
        continue;
      if (--meshUses_[index] == 0) {
        delete scene_.mMeshes[index];
        scene_.mMeshes[index] = nullptr;
      }
    }
  }

  void addLooseCamerasAndLights() {
    for (const aiCamera *c : looseCameras_) {
      const NodeId object = addObject(hostapi::kObjectCamera, text(c->mName), 0);
      place(object, placement(*c), false);
      fillCamera(*c, object, text(c->mName));
    }
    for (const aiLight *l : looseLights_) {
      const NodeId object = addObject(hostapi::kObjectLight, text(l->mName), 0);
      place(object, placement(*l), false);
      fillLight(*l, object);
    }
  }

  // ------------------------------------------------------------ cameras, lights

  // Placement inside the node of the same name (none for a loose one).
  const aiNode *nodeOf(const aiString &name) const {
    auto it = firstByName_.find(text(name));
    return it == firstByName_.end() ? nullptr : it->second;
  }
  bool plainPlacement(const aiCamera &c) const {
    return isPlainPlacement(itemPosition(c.mPosition, nodeOf(c.mName)), c.mLookAt, c.mUp);
  }
  bool plainPlacement(const aiLight &l) const {
    return isPlainPlacement(itemPosition(l.mPosition, nodeOf(l.mName)), l.mDirection, l.mUp);
  }
  Matrix placement(const aiCamera &c) const {
    return detail::placement(itemPosition(c.mPosition, nodeOf(c.mName)), c.mLookAt, c.mUp);
  }
  Matrix placement(const aiLight &l) const {
    return detail::placement(itemPosition(l.mPosition, nodeOf(l.mName)), l.mDirection, l.mUp);
  }

  void fillCamera(const aiCamera &c, NodeId object, const std::string &name) {
    // The host's field of view is the whole horizontal angle in radians.
    // The asset library's header calls mHorizontalFOV half that angle, but
    // its readers store the whole angle there: Collada's xfov of 60 degrees
    // arrives as pi/3, an FBX camera of 49.1 degrees as 0.857, glTF's yfov
    // times the aspect ratio. So it is taken as it stands.
    double fov = double(c.mHorizontalFOV);
    if (!std::isfinite(fov) || fov <= 0 || fov >= kPi) {
      warn("camera \"" + name + "\": field of view " + std::to_string(fov) +
           " rad is not usable; 90 degrees taken");
      fov = kPi / 2;
    }
    sink_.setFloat(object, hostapi::kCameraFov, fov);
    ++stats_.cameras;
  }

  void fillLight(const aiLight &l, NodeId object) {
    Vector color{l.mColorDiffuse.r, l.mColorDiffuse.g, l.mColorDiffuse.b};
    if (!finite(color))
      color = {1, 1, 1};
    // The asset library folds the intensity into the colour; the host keeps
    // a colour and a brightness.
    double brightness = std::max({color.x, color.y, color.z});
    if (brightness > 0)
      color = scale(color, 1.0 / brightness);
    else {
      color = {1, 1, 1};
      brightness = 0;
    }
    std::int32_t kind = hostapi::kLightKindOmni;
    if (l.mType == aiLightSource_SPOT)
      kind = hostapi::kLightKindSpot;
    else if (l.mType == aiLightSource_DIRECTIONAL)
      kind = hostapi::kLightKindDistant;
    else if (l.mType == aiLightSource_AREA)
      kind = hostapi::kLightKindArea;
    sink_.setVector(object, hostapi::kLightColor, color);
    sink_.setFloat(object, hostapi::kLightBrightness, brightness);
    sink_.setInt(object, hostapi::kLightKind, kind);
    if (kind == hostapi::kLightKindArea) {
      const double sx = std::isfinite(l.mSize.x) ? std::fabs(l.mSize.x) : 0.0;
      const double sy = std::isfinite(l.mSize.y) ? std::fabs(l.mSize.y) : 0.0;
      sink_.setFloat(object, hostapi::kLightAreaSizeX, sx);
      sink_.setFloat(object, hostapi::kLightAreaSizeY, sy);
      sink_.setFloat(object, hostapi::kLightAreaSizeZ, 0.0);
    }
    ++stats_.lights;
  }

  // ------------------------------------------------------------ meshes

  struct Part {
    const aiMesh *mesh;
    std::int64_t material; // index into materials_, or -1
  };

  // The object's points (whole), and the polygons, normals and UVW corners
  // of the piece under way: they go to the sink every kPiece polygons.
  struct Buffers {
    NodeId object = 0, uvwTag = 0;
    std::vector<Vector> points;
    std::vector<Polygon> polygons;
    std::vector<Vector32> normals; // four per polygon, when kept
    std::vector<UVWCorners32> uvw; // one per polygon, when kept
    bool wantNormals = false;
    bool wantUVW = false;
    std::size_t emitted = 0; // polygons of the object so far
  };
  static constexpr std::size_t kPiece = 16384;

  void sendPiece(Buffers &buf) {
    sink_.appendPolygons(buf.object, buf.polygons.data(), buf.polygons.size());
    if (buf.wantNormals)
      sink_.appendNormals(buf.object, buf.normals.data(), buf.normals.size());
    if (buf.wantUVW)
      sink_.appendUVW(buf.uvwTag, buf.uvw.data(), buf.uvw.size());
    buf.polygons.clear();
    buf.normals.clear();
    buf.uvw.clear();
  }

  // Corner indices in the mesh (local); the host polygon adds the offset.
  struct Corners {
    unsigned a, b, c, d;
  };

  static Vector32 narrow(const Vector &v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
  }

  void emit(const aiMesh &mesh, std::int64_t base, Corners k, Buffers &buf) {
    ++buf.emitted;
    buf.polygons.push_back(
        {static_cast<std::int32_t>(base + k.a), static_cast<std::int32_t>(base + k.b),
         static_cast<std::int32_t>(base + k.c), static_cast<std::int32_t>(base + k.d)});
    if (buf.wantUVW) {
      UVWCorners32 uv{};
      if (const aiVector3D *t = mesh.mTextureCoords[0]) {
        // The host's v runs downwards.
        auto corner = [t](unsigned i) { return Vector32{t[i].x, 1.0f - t[i].y, t[i].z}; };
        uv = {corner(k.a), corner(k.b), corner(k.c), corner(k.d)};
      }
      buf.uvw.push_back(uv);
    }
    if (buf.wantNormals) {
      if (const aiVector3D *n = mesh.mNormals) {
        auto corner = [n](unsigned i) { return Vector32{n[i].x, n[i].y, 0.0f - n[i].z}; };
        buf.normals.push_back(corner(k.a));
        buf.normals.push_back(corner(k.b));
        buf.normals.push_back(corner(k.c));
        buf.normals.push_back(corner(k.d));
      } else {
        // A mesh without normals among meshes with them: the face normal
        // (Newell's method over the host corners) on every corner.
        const Vector *p = buf.points.data() + base;
        const unsigned idx[4] = {k.a, k.b, k.c, k.d};
        Vector sum{0, 0, 0};
        for (int i = 0; i < 4; ++i) {
          const Vector &u = p[idx[i]], &w = p[idx[(i + 1) % 4]];
          sum.x += (u.y - w.y) * (u.z + w.z);
          sum.y += (u.z - w.z) * (u.x + w.x);
          sum.z += (u.x - w.x) * (u.y + w.y);
        }
        const double l = length(sum);
        // Reversed corners on mirrored points give the mirrored normal, as
        // for the file's own normals.
        const Vector32 normal = l > 0 ? narrow(scale(sum, 1.0 / l)) : Vector32{0, 0, 0};
        for (int i = 0; i < 4; ++i)
          buf.normals.push_back(normal);
      }
    }
  }

  void emitTriangle(const aiMesh &mesh, std::int64_t base, unsigned a, unsigned b, unsigned c,
                    Buffers &buf) {
    emit(mesh, base, {a, b, c, c}, buf);
  }

  // A quadrangle whose third and fourth corners share a point would read as
  // a triangle; it is turned until they differ, or, with one point on all
  // four corners, written as two triangles.
  void emitQuad(const aiMesh &mesh, std::int64_t base, Corners k, Buffers &buf) {
    for (int turn = 0; turn < 4; ++turn) {
      if (k.c != k.d) {
        emit(mesh, base, k, buf);
        return;
      }
      k = {k.b, k.c, k.d, k.a};
    }
    emitTriangle(mesh, base, k.a, k.b, k.c, buf);
    emitTriangle(mesh, base, k.a, k.c, k.d, buf);
  }

  // One face of the file, corners reversed (the host's frame is mirrored),
  // larger polygons as a fan of quadrangles from the first corner closed by
  // a triangle when the corner count is odd.
  void emitFace(const aiMesh &mesh, std::int64_t base, const aiFace &face, Buffers &buf) {
    const unsigned n = face.mNumIndices;
    const unsigned *i = face.mIndices;
    if (n == 3) {
      emitTriangle(mesh, base, i[0], i[2], i[1], buf);
      return;
    }
    if (n == 4) {
      emitQuad(mesh, base, {i[0], i[3], i[2], i[1]}, buf);
      return;
    }
    auto r = [i, n](unsigned k) { return i[(n - k) % n]; };
    unsigned k = 1;
    for (; k + 2 < n; k += 2)
      emitQuad(mesh, base, {r(0), r(k), r(k + 1), r(k + 2)}, buf);
    if (k + 1 < n)
      emitTriangle(mesh, base, r(0), r(k), r(k + 1), buf);
  }

  bool fillPolygonObject(const aiNode &node, NodeId object, const std::string &name) {
    // The node's meshes that hold polygons, in the node's order.
    std::vector<Part> parts;
    std::uint64_t points = 0, estimate = 0;
    for (unsigned i = 0; node.mMeshes && i < node.mNumMeshes; ++i) {
      const unsigned index = node.mMeshes[i];
      if (index >= meshUses_.size()) {
        warn("node \"" + name + "\": mesh " + std::to_string(index) + " does not exist; left out");
        continue;
      }
      const aiMesh *mesh = scene_.mMeshes[index];
      if (!isUsableMesh(mesh))
        continue;
      std::int64_t material = mesh->mMaterialIndex;
      if (mesh->mMaterialIndex >= materials_.size()) {
        warn("mesh \"" + text(mesh->mName) + "\": material " +
             std::to_string(mesh->mMaterialIndex) + " does not exist; default material taken");
        material = -1;
      }
      parts.push_back({mesh, material});
      points += mesh->mNumVertices;
      for (unsigned f = 0; f < mesh->mNumFaces; ++f)
        if (mesh->mFaces[f].mNumIndices >= 3)
          estimate += (mesh->mFaces[f].mNumIndices - 1) / 2;
    }
    constexpr std::uint64_t kLimit = std::numeric_limits<std::int32_t>::max() / 4;
    if (points > kLimit || estimate > kLimit) {
      error_ = "node \"" + name + "\" holds more points or polygons than the host can";
      return false;
    }

    Buffers buf;
    buf.object = object;
    for (const Part &p : parts) {
      buf.wantNormals |= p.mesh->mNormals != nullptr;
      buf.wantUVW |= p.mesh->mTextureCoords[0] != nullptr;
    }
    if (buf.wantUVW)
      buf.uvwTag = sink_.tag(object, hostapi::kTagUVW, "UVW");
    sink_.reserve(object, buf.uvwTag, points, estimate, buf.wantNormals);
    buf.points.reserve(points);
    for (const Part &p : parts)
      for (unsigned v = 0; v < p.mesh->mNumVertices; ++v)
        buf.points.push_back(hostPoint(p.mesh->mVertices[v]));
    sink_.appendPoints(object, buf.points.data(), buf.points.size());
    buf.polygons.reserve(kPiece + 2);
    if (buf.wantNormals)
      buf.normals.reserve(4 * (kPiece + 2));
    if (buf.wantUVW)
      buf.uvw.reserve(kPiece + 2);

    // Polygon ranges of each material, for the selections.
    std::vector<std::pair<std::int64_t, std::vector<std::pair<std::int32_t, std::int32_t>>>> ranges;
    std::size_t skippedShort = 0, skippedBad = 0;
    std::int64_t base = 0;
    for (const Part &p : parts) {
      const aiMesh &mesh = *p.mesh;
      const std::size_t first = buf.emitted;
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace &face = mesh.mFaces[f];
        if (face.mNumIndices < 3 || !face.mIndices)
          ++skippedShort;
        else if (!isPolygonFace(face, mesh.mNumVertices))
          ++skippedBad;
        else
          emitFace(mesh, base, face, buf);
        if (buf.polygons.size() >= kPiece)
          sendPiece(buf);
        if ((++facesDone_ & 0xFFFF) == 0)
          reportConversion();
      }
      base += mesh.mNumVertices;
      const std::size_t last = buf.emitted;
      if (last == first)
        continue;
      auto it = std::find_if(ranges.begin(), ranges.end(),
                             [&](const auto &r) { return r.first == p.material; });
      if (it == ranges.end()) {
        ranges.push_back({p.material, {}});
        it = ranges.end() - 1;
      }
      auto &list = it->second;
      if (!list.empty() && std::size_t(list.back().second) + 1 == first)
        list.back().second = static_cast<std::int32_t>(last - 1);
      else
        list.emplace_back(static_cast<std::int32_t>(first), static_cast<std::int32_t>(last - 1));
    }
    if (skippedShort)
      warn("node \"" + name + "\": " + std::to_string(skippedShort) +
           " points and lines left out (no polygons)");
    if (skippedBad)
      warn("node \"" + name + "\": " + std::to_string(skippedBad) +
           " faces with corners outside their mesh left out");

    sendPiece(buf);
    stats_.points += buf.points.size();
    stats_.polygons += buf.emitted;
    stats_.bulkBytes += buf.points.size() * sizeof(Vector) + buf.emitted * sizeof(Polygon) +
                        (buf.wantNormals ? 4 * buf.emitted * sizeof(Vector32) : 0) +
                        (buf.wantUVW ? buf.emitted * sizeof(UVWCorners32) : 0);
    ++stats_.polygonObjects;

    // Materials: one texture tag for a single material; one selection and
    // one restricted texture tag per material otherwise.
    const bool restricted = ranges.size() > 1;
    std::set<std::string> selectionNames;
    for (const auto &[material, list] : ranges) {
      if (material < 0)
        continue; // left to the exporter's default material
      const NodeId mat = materials_[static_cast<std::size_t>(material)];
      const std::string &matName = materialNames_[static_cast<std::size_t>(material)];
      std::string selection;
      if (restricted) {
        selection = matName;
        for (int n = 1; !selectionNames.insert(selection).second; ++n)
          selection = matName + "." + std::to_string(n);
        const NodeId sel = sink_.tag(object, hostapi::kTagPolygonSelection, selection);
        for (const auto &[a, b] : list)
          sink_.range(sel, a, b);
      }
      const NodeId tag = sink_.tag(object, hostapi::kTagTexture, matName);
      sink_.tagMaterial(tag, mat);
      sink_.setInt(tag, hostapi::kTexProjection, hostapi::kProjectionUVW);
      sink_.setFloat(tag, hostapi::kTexOffsetU, 0.0);
      sink_.setFloat(tag, hostapi::kTexOffsetV, 0.0);
      sink_.setFloat(tag, hostapi::kTexTilesU, 1.0);
      sink_.setFloat(tag, hostapi::kTexTilesV, 1.0);
      sink_.setInt(tag, hostapi::kTexWrap, 1);
      sink_.setString(tag, hostapi::kTexRestriction, selection);
    }
    return true;
  }

  void reportConversion() {
    if (totalFaces_ > 0)
      sink_.progress(kReadShare + (kBuildEnd - kReadShare) *
                                      std::min(1.0, double(facesDone_) / double(totalFaces_)));
  }

  // ------------------------------------------------------------ animation

  void addAnimation() {
    if (!scene_.mAnimations || scene_.mNumAnimations == 0 || !scene_.mAnimations[0])
      return;
    const aiAnimation &anim = *scene_.mAnimations[0];
    const double tps = anim.mTicksPerSecond > 0 && std::isfinite(anim.mTicksPerSecond)
                           ? anim.mTicksPerSecond
                           : kDefaultTicksPerSecond;
    std::unordered_set<const aiNode *> done;
    for (unsigned i = 0; anim.mChannels && i < anim.mNumChannels; ++i) {
      const aiNodeAnim *ch = anim.mChannels[i];
      if (!ch)
        continue;
      auto node = firstByName_.find(text(ch->mNodeName));
      auto object = node == firstByName_.end() ? objectOf_.end() : objectOf_.find(node->second);
      if (object == objectOf_.end()) {
        warn("animation channel of \"" + text(ch->mNodeName) + "\": no such object; left out");
        continue;
      }
      if (!done.insert(node->second).second) {
        warn("animation channel of \"" + text(ch->mNodeName) + "\": a second one; left out");
        continue;
      }
      addChannel(*ch, object->second, tps);
    }
  }

  void addChannel(const aiNodeAnim &ch, NodeId object, double tps) {
    static const char *const kPosNames[3] = {"Position . X", "Position . Y", "Position . Z"};
    static const char *const kRotNames[3] = {"Rotation . H", "Rotation . P", "Rotation . B"};
    static const char *const kScaleNames[3] = {"Scale . X", "Scale . Y", "Scale . Z"};
    auto tracks = [&](std::int32_t desc, const char *const names[3]) {
      std::array<NodeId, 3> t{};
      for (int c = 0; c < 3; ++c) {
        t[c] = sink_.track(object, desc, hostapi::kDescX + c, names[c]);
        sink_.setInt(t[c], hostapi::kTrackEnabled, 1);
      }
      stats_.tracks += 3;
      return t;
    };
    auto seconds = [tps](double ticks) { return ticks / tps; };

    if (ch.mPositionKeys && ch.mNumPositionKeys > 0) {
      auto t = tracks(hostapi::kDescPosition, kPosNames);
      for (unsigned k = 0; k < ch.mNumPositionKeys; ++k) {
        const aiVectorKey &key = ch.mPositionKeys[k];
        const Vector v = hostPoint(key.mValue);
        if (!std::isfinite(key.mTime) || !finite(v))
          continue;
        keys(t, seconds(key.mTime), v);
      }
    }
    if (ch.mRotationKeys && ch.mNumRotationKeys > 0) {
      auto t = tracks(hostapi::kDescRotation, kRotNames);
      Vector previous = rotationOf_[object];
      for (unsigned k = 0; k < ch.mNumRotationKeys; ++k) {
        const aiQuatKey &key = ch.mRotationKeys[k];
        aiQuaternion q = key.mValue;
        const double n = std::sqrt(double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y +
                                   double(q.z) * q.z);
        if (!std::isfinite(key.mTime) || !std::isfinite(n) || n < 1e-12)
          continue;
        q.Normalize();
        const Vector v = nearestRotation(rotationFromAxes(hostRotation(q.GetMatrix())), previous);
        previous = v;
        keys(t, seconds(key.mTime), v);
      }
    }
    if (ch.mScalingKeys && ch.mNumScalingKeys > 0) {
      auto t = tracks(hostapi::kDescScale, kScaleNames);
      for (unsigned k = 0; k < ch.mNumScalingKeys; ++k) {
        const aiVectorKey &key = ch.mScalingKeys[k];
        const Vector v{key.mValue.x, key.mValue.y, key.mValue.z};
        if (!std::isfinite(key.mTime) || !finite(v))
          continue;
        keys(t, seconds(key.mTime), v);
      }
    }
  }

  // One key of the three component tracks of a channel.
  template <class Tracks> void keys(const Tracks &t, double time, const Vector &v) {
    sink_.key(t[0], time, v.x);
    sink_.key(t[1], time, v.y);
    sink_.key(t[2], time, v.z);
    ++stats_.keys;
  }

  void warn(std::string line) {
    if (stats_.warnings.size() < 100)
      stats_.warnings.push_back(std::move(line));
  }

  aiScene &scene_;
  Sink &sink_;
  ImportStats &stats_;
  std::string folder_, fileName_, stem_;
  std::string error_;
  std::vector<NodeId> materials_;
  std::vector<std::string> materialNames_;
  std::unordered_map<NodeId, Vector> rotationOf_;
  std::vector<unsigned> meshUses_;
  std::unordered_map<std::string, const aiNode *> firstByName_;
  std::unordered_map<const aiNode *, std::vector<const aiCamera *>> camerasOf_;
  std::unordered_map<const aiNode *, std::vector<const aiLight *>> lightsOf_;
  std::vector<const aiCamera *> looseCameras_;
  std::vector<const aiLight *> looseLights_;
  std::unordered_set<const aiNode *> animated_;
  std::unordered_map<const aiNode *, NodeId> objectOf_;
  std::uint64_t totalFaces_ = 0, facesDone_ = 0;
};

} // namespace

bool convertScene(aiScene &scene, const std::string &path, Sink &sink, ImportStats &stats,
                  std::string &error) {
  Converter converter(scene, path, sink, stats);
  return converter.run(error);
}

} // namespace detail

// ---------------------------------------------------------------- rotations

Vector rotationFromAxes(const Matrix &m) {
  // Order 6: Ry(h) * Rx(p) * Rz(b). Its z axis is (-sin h cos p, sin p,
  // cos h cos p), its x and y axes have the y components -cos p sin b and
  // cos p cos b.
  const double sp = std::clamp(m.v3.y, -1.0, 1.0);
  const double p = std::asin(sp);
  if (std::fabs(sp) < 1.0 - 1e-12) {
    const double h = std::atan2(-m.v3.x, m.v3.z);
    const double b = std::atan2(-m.v1.y, m.v2.y);
    return {h, p, b};
  }
  // Looking straight up or down: the bank folds into the heading.
  const double h = std::atan2(m.v1.z, m.v1.x);
  return {h, p, 0};
}

Vector nearestRotation(const Vector &v, const Vector &previous) {
  auto near = [](double a, double to) {
    const double k = std::round((to - a) / (2 * detail::kPi));
    return a + k * 2 * detail::kPi;
  };
  auto fit = [&](const Vector &r) {
    return Vector{near(r.x, previous.x), near(r.y, previous.y), near(r.z, previous.z)};
  };
  // The same rotation under order 6: (h + pi, pi - p, b + pi).
  const Vector a = fit(v);
  const Vector b = fit({v.x + detail::kPi, detail::kPi - v.y, v.z + detail::kPi});
  return detail::length(detail::sub(a, previous)) <= detail::length(detail::sub(b, previous)) ? a
                                                                                              : b;
}

} // namespace assetimport

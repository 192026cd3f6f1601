// The conversion of the asset library's scene into the operations that build
// the host document (sink.h).
#include "convert.h"

#include "asset_rules.h"
#include "hostmath.h"
#include "polygon_cut.h"
#include "workers.h"

#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

// A name that is safe as a file name: letters, digits, '.', '-', '_'.
std::string safeFileName(const std::string &name) {
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) || c == '.' || c == '-' || c == '_' ? c : '_';
  }
  while (!out.empty() && out.front() == '.')
    out.erase(out.begin());
  return out;
}

std::string lowerText(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An uncompressed 32-bit TGA of texels given as BGRA (the asset library's
// aiTexel), top row first.
std::string tgaImage(const aiTexture &t) {
  std::string out(18, '\0');
  out[2] = 2; // uncompressed true colour
  out[12] = static_cast<char>(t.mWidth & 0xFF);
  out[13] = static_cast<char>((t.mWidth >> 8) & 0xFF);
  out[14] = static_cast<char>(t.mHeight & 0xFF);
  out[15] = static_cast<char>((t.mHeight >> 8) & 0xFF);
  out[16] = 32;
  out[17] = 0x28; // top-left origin, 8 alpha bits
  const std::size_t n = std::size_t(t.mWidth) * t.mHeight;
  out.reserve(out.size() + 4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const aiTexel &x = t.pcData[i];
    out += {static_cast<char>(x.b), static_cast<char>(x.g), static_cast<char>(x.r),
            static_cast<char>(x.a)};
  }
  return out;
}

class Converter {
public:
  Converter(aiScene &scene, const std::string &path, const ImportOptions &options, Sink &sink,
            ImportStats &stats, bool freeMeshes)
      : scene_(scene), sink_(sink), stats_(stats), options_(options), freeMeshes_(freeMeshes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec)
      absolute = fs::path(path);
    folder_ = absolute.parent_path().lexically_normal().string();
    fileName_ = absolute.filename().string();
    stem_ = absolute.stem().string();
    textureFolder_ = options.textureFolder.empty() ? defaultTextureFolder(absolute.string())
                                                   : options.textureFolder;
  }

  // Builds the document, or says why not.
  bool run(std::string &error) {
    sink_.document(fileName_, folder_, fileName_);
    countWork();
    applyUnitFrame();
    makeMaterials();
    if (!indexNodes(error))
      return false;
    if (!buildTree(error))
      return false;
    addLooseCamerasAndLights();
    addAnimation();
    for (const auto &[path, warning] : missingTextures_)
      warn("import-texture-missing", warning, path);
    sink_.progress(kBuildEnd);
    return true;
  }

private:
  // ------------------------------------------------------------ units, axes

  // The file's unit and up axis, turned into the host's centimetres and +Y
  // up by one object at the top of the hierarchy, which holds everything
  // else: local matrices, camera and light placements, light sizes and
  // animation keys below it all follow.
  void applyUnitFrame() {
    const UnitFrame f = unitFrame(scene_, options_.unitScale, options_.upAxis);
    stats_.unit = f.unit;
    stats_.unitSource = f.source;
    stats_.unitFactor = f.factor;
    stats_.upAxis = f.up;
    char factor[64];
    std::snprintf(factor, sizeof factor, "%g", f.factor);
    stats_.notes.push_back("unit: " + f.unit + " (" + f.source + "), factor " + factor +
                           " to centimetres");
    stats_.notes.push_back(f.axes.IsIdentity() ? "up axis: +Y"
                                               : "up axis: " + f.up + ", turned to +Y");
    if (f.identity())
      return;
    top_ = addObject(hostapi::kObjectNull, stem_.empty() ? std::string("Model") : stem_, 0);
    const Matrix m = hostMatrix(f.matrix());
    place(top_, m, false);
    topDepth_ = 1;
  }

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
    std::string file;
    if (m->GetTexture(aiTextureType_DIFFUSE, 0, &texture) == AI_SUCCESS ||
        m->GetTexture(aiTextureType_BASE_COLOR, 0, &texture) == AI_SUCCESS)
      file = text(texture);
    reportUnheldMaps(*m, name, file);
    if (file.empty())
      return;
    std::string path;
    if (const aiTexture *embedded = scene_.GetEmbeddedTexture(texture.C_Str()))
      path = embeddedPath(*embedded, file);
    else if (file[0] == '*') {
      warn("import-embedded-texture-missing",
           "material \"" + name + "\": its texture " + file +
               " is not among the file's embedded textures; left out",
           name);
      return;
    } else
      path = texturePath(file);
    if (path.empty())
      return;
    const NodeId bitmap = sink_.shader(mat, hostapi::kShaderBitmap);
    sink_.setFilename(bitmap, hostapi::kShaderBitmapFile, path);
    sink_.setLink(mat, hostapi::kMatColorShader, bitmap);
    ++stats_.textures;
  }

  // Maps of kinds the host's standard material, as the importer fills it,
  // does not hold (it takes one colour map): one warning per material with
  // the count of each kind.
  void reportUnheldMaps(const aiMaterial &m, const std::string &name, const std::string &colour) {
    static const std::pair<aiTextureType, const char *> kKinds[] = {
        {aiTextureType_NORMALS, "normal"},
        {aiTextureType_NORMAL_CAMERA, "normal"},
        {aiTextureType_HEIGHT, "height"},
        {aiTextureType_DISPLACEMENT, "displacement"},
        {aiTextureType_SPECULAR, "specular"},
        {aiTextureType_SHININESS, "glossiness"},
        {aiTextureType_METALNESS, "metalness"},
        {aiTextureType_DIFFUSE_ROUGHNESS, "roughness"},
        {aiTextureType_EMISSIVE, "emissive"},
        {aiTextureType_EMISSION_COLOR, "emissive"},
        {aiTextureType_AMBIENT, "ambient"},
        {aiTextureType_AMBIENT_OCCLUSION, "ambient occlusion"},
        {aiTextureType_LIGHTMAP, "light"},
        {aiTextureType_OPACITY, "opacity"},
        {aiTextureType_REFLECTION, "reflection"},
        {aiTextureType_SHEEN, "sheen"},
        {aiTextureType_CLEARCOAT, "clearcoat"},
        {aiTextureType_TRANSMISSION, "transmission"},
        {aiTextureType_UNKNOWN, "unknown"},
    };
    std::map<std::string, std::set<std::string>> files; // kind -> distinct files
    for (const auto &[type, kind] : kKinds)
      for (unsigned i = 0; i < m.GetTextureCount(type); ++i) {
        aiString t;
        if (m.GetTexture(type, i, &t) == AI_SUCCESS)
          files[kind].insert(text(t));
      }
    // Further colour maps beyond the one taken.
    for (aiTextureType type : {aiTextureType_DIFFUSE, aiTextureType_BASE_COLOR})
      for (unsigned i = 0; i < m.GetTextureCount(type); ++i) {
        aiString t;
        if (m.GetTexture(type, i, &t) == AI_SUCCESS && text(t) != colour)
          files["further colour"].insert(text(t));
      }
    if (files.empty())
      return;
    std::string list;
    for (const auto &[kind, set] : files)
      list += (list.empty() ? "" : ", ") + kind + " " + std::to_string(set.size());
    warn("import-maps-left-out",
         "material \"" + name + "\": maps the standard material cannot hold left out: " + list,
         name);
  }

  // The file a texture embedded in the model is written to: in the
  // embedded textures' folder, named after the texture (or the model and
  // its index), with the format's extension.
  std::string embeddedPath(const aiTexture &t, const std::string &reference) {
    if (auto it = embeddedPaths_.find(&t); it != embeddedPaths_.end())
      return it->second;
    std::string bytes;
    std::string ext = lowerText(safeFileName(t.achFormatHint));
    if (t.mHeight == 0) {
      if (!t.pcData || t.mWidth == 0)
        return {};
      bytes.assign(reinterpret_cast<const char *>(t.pcData), t.mWidth);
      if (ext.empty() || ext == "jpeg")
        ext = ext.empty() ? "bin" : "jpg";
    } else {
      if (!t.pcData || std::uint64_t(t.mWidth) * t.mHeight > (std::uint64_t(1) << 28) ||
          t.mWidth > 0xFFFF || t.mHeight > 0xFFFF) {
        warn("import-embedded-texture-too-large",
             "embedded texture " + reference + ": too large to write; left out", reference);
        return {};
      }
      bytes = tgaImage(t);
      ext = "tga";
    }
    std::string original = text(t.mFilename);
    std::replace(original.begin(), original.end(), '\\', '/');
    std::string base = safeFileName(std::filesystem::path(original).stem().string());
    if (base.empty()) {
      const std::string index = reference.size() > 1 && reference[0] == '*'
                                    ? reference.substr(1)
                                    : std::to_string(embeddedPaths_.size());
      base = safeFileName(stem_) + "_" + safeFileName(index);
    }
    std::string name = base + "." + ext;
    for (int n = 1; !embeddedNames_.insert(name).second; ++n)
      name = base + "_" + std::to_string(n) + "." + ext;
    const std::string path = (std::filesystem::path(textureFolder_) / name).string();
    sink_.embeddedTexture(path, bytes);
    ++stats_.texturesWritten;
    embeddedPaths_[&t] = path;
    return path;
  }

  // The texture's path: separators made '/', a file URL made a path, and a
  // relative path taken from the model's folder. A path that names no file
  // (written on another machine, or moved) is looked up by its file name
  // next to the model, in the model's folder's textures/ and tex/, and in
  // its sibling folders; what stays missing is reported once per file.
  std::string texturePath(std::string file) {
    std::replace(file.begin(), file.end(), '\\', '/');
    if (file.rfind("file://", 0) == 0)
      file.erase(0, 7);
    else if (file.rfind("file:", 0) == 0)
      file.erase(0, 5);
    namespace fs = std::filesystem;
    fs::path p(file);
    // "D:/x/y.jpg" is relative to this system; it is not found either way.
    if (p.is_relative())
      p = fs::path(folder_) / p;
    const std::string path = p.lexically_normal().string();
    std::error_code ec;
    if (fs::is_regular_file(path, ec))
      return path;
    const std::string found = findTexture(fs::path(file).filename().string());
    if (!found.empty())
      return found;
    missingTextures_.emplace(path, "texture \"" + file + "\" not found (also looked for \"" +
                                       fs::path(file).filename().string() +
                                       "\" next to the model, in its textures/ and tex/ folders "
                                       "and its sibling folders)");
    return path;
  }

  // The file of this name (any case) in the first place that has one: the
  // model's folder, its textures/ and tex/, then its sibling folders in name
  // order; in each, the name as written before other cases. The places are
  // listed once per import, when the first texture is missing.
  std::string findTexture(const std::string &name) {
    if (name.empty())
      return {};
    if (!textureIndex_)
      textureIndex_ = indexTexturePlaces();
    const auto it = textureIndex_->find(lowerText(name));
    if (it == textureIndex_->end())
      return {};
    const std::vector<IndexedFile> &files = it->second; // in place order
    for (std::size_t k = 0; k < files.size(); ++k) {
      if (k > 0 && files[k].place == files[k - 1].place)
        continue;
      std::size_t pick = k;
      for (std::size_t m = k; m < files.size() && files[m].place == files[k].place; ++m)
        if (files[m].path.filename() == name) {
          pick = m;
          break;
        }
      return files[pick].path.lexically_normal().string();
    }
    return {};
  }

  struct IndexedFile {
    std::size_t place;
    std::filesystem::path path;
  };
  using TextureIndex = std::unordered_map<std::string, std::vector<IndexedFile>>;

  // Every regular file of the places a missing texture is looked for in, by
  // its name in lower case.
  TextureIndex indexTexturePlaces() const {
    namespace fs = std::filesystem;
    const fs::path folder(folder_);
    std::vector<fs::path> places = {folder, folder / "textures", folder / "tex"};
    std::error_code ec;
    std::vector<fs::path> siblings;
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end;
         it.increment(ec))
      if (it->is_directory(ec) && it->path() != folder)
        siblings.push_back(it->path());
    std::sort(siblings.begin(), siblings.end());
    places.insert(places.end(), siblings.begin(), siblings.end());
    TextureIndex index;
    for (std::size_t p = 0; p < places.size(); ++p) {
      std::error_code ec2;
      for (fs::directory_iterator it(places[p], ec2), end; !ec2 && it != end; it.increment(ec2)) {
        std::error_code ec3;
        if (it->is_regular_file(ec3))
          index[lowerText(it->path().filename().string())].push_back({p, it->path()});
      }
    }
    return index;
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
      if (depth + topDepth_ > kMaxDepth + 1) {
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
          warn("import-light-left-out",
               "light \"" + text(l->mName) + "\": ambient and undefined lights are left out",
               text(l->mName));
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
        warn("import-animations-left-out", std::to_string(scene_.mNumAnimations - 1) +
                                               " further animations left out; only the "
                                               "first is imported");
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
          stack.push_back({root.mChildren[i], top_, 1 + topDepth_});
    } else {
      stack.push_back({&root, top_, 1 + topDepth_});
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
    addCamerasAndLights(cameras, lights, object);
    if (freeMeshes_)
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

  // Cameras and lights that no node is named after: at the top level, where
  // the file puts them, with one warning for each kind.
  void addLooseCamerasAndLights() {
    auto report = [this](const char *code, const char *kind, const auto &items) {
      if (items.empty())
        return;
      std::string names;
      for (const auto *item : items)
        names += (names.empty() ? "" : ", ") +
                 (item->mName.length > 0 ? "\"" + text(item->mName) + "\"" : "(unnamed)");
      const bool one = items.size() == 1;
      warn(code, std::to_string(items.size()) + " " + kind + (one ? " belongs" : "s belong") +
                     " to no node of the scene graph (" + names + "); placed at the top level");
    };
    report("import-camera-without-node", "camera", looseCameras_);
    report("import-light-without-node", "light", looseLights_);
    addCamerasAndLights(looseCameras_, looseLights_, top_);
  }

  // Cameras and lights as objects of their own below `parent`.
  void addCamerasAndLights(const std::vector<const aiCamera *> &cameras,
                           const std::vector<const aiLight *> &lights, NodeId parent) {
    for (const aiCamera *c : cameras) {
      const NodeId object = addObject(hostapi::kObjectCamera, text(c->mName), parent);
      place(object, placement(*c), false);
      fillCamera(*c, object, text(c->mName));
    }
    for (const aiLight *l : lights) {
      const NodeId object = addObject(hostapi::kObjectLight, text(l->mName), parent);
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
      warn("import-camera-fov",
           "camera \"" + name + "\": field of view " + std::to_string(fov) +
               " rad is not usable; 90 degrees taken",
           name);
      fov = kPi / 2;
    }
    if (c.mOrthographicWidth > 0)
      warn("import-camera-orthographic",
           "camera \"" + name +
               "\": orthographic cameras are not supported; taken as a "
               "perspective camera",
           name);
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

  // The object being filled: its nodes, its point count and what its
  // polygons carry.
  struct Buffers {
    NodeId object = 0, uvwTag = 0;
    std::uint64_t points = 0;
    bool wantNormals = false;
    bool wantUVW = false;
    std::size_t emitted = 0; // polygons of the object so far
  };

  // The polygons, normals and UVW corners of one run of a mesh's faces, and
  // what was left out of it. Runs are converted apart from each other (side
  // by side on a big mesh) and go to the sink in the faces' order.
  struct Piece {
    std::vector<Polygon> polygons;
    std::vector<Vector32> normals; // four per polygon, when kept
    std::vector<UVWCorners32> uvw; // one per polygon, when kept
    std::vector<Vector> corners;   // of the face under way
    std::size_t skippedShort = 0, skippedBad = 0, crossing = 0, leftOut = 0;
    void clear() {
      polygons.clear();
      normals.clear();
      uvw.clear();
      skippedShort = skippedBad = crossing = leftOut = 0;
    }
  };

  // What the conversion of a face reads: the mesh, its place among the
  // object's points, and which arrays are kept.
  struct Source {
    const aiMesh &mesh;
    std::int64_t base;
    bool wantNormals, wantUVW;
  };

  // Faces per run.
  static constexpr std::size_t kPiece = 16384;
  // Runs converted side by side at most, and the least faces for which
  // that pays.
  static constexpr unsigned kMaxWorkers = 8;
  static constexpr std::size_t kParallelFaces = 4 * kPiece;

  void sendPiece(Buffers &buf, const Piece &piece) {
    sink_.appendPolygons(buf.object, piece.polygons.data(), piece.polygons.size());
    if (buf.wantNormals)
      sink_.appendNormals(buf.object, piece.normals.data(), piece.normals.size());
    if (buf.wantUVW)
      sink_.appendUVW(buf.uvwTag, piece.uvw.data(), piece.uvw.size());
    buf.emitted += piece.polygons.size();
  }

  // Corner indices in the mesh (local); the host polygon adds the offset.
  struct Corners {
    unsigned a, b, c, d;
  };

  static Vector32 narrow(const Vector &v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
  }

  static void emit(const Source &src, Corners k, Piece &out) {
    const std::int64_t base = src.base;
    out.polygons.push_back(
        {static_cast<std::int32_t>(base + k.a), static_cast<std::int32_t>(base + k.b),
         static_cast<std::int32_t>(base + k.c), static_cast<std::int32_t>(base + k.d)});
    if (src.wantUVW) {
      UVWCorners32 uv{};
      if (const aiVector3D *t = src.mesh.mTextureCoords[0]) {
        // The host's v runs downwards.
        auto corner = [t](unsigned i) { return Vector32{t[i].x, 1.0f - t[i].y, t[i].z}; };
        uv = {corner(k.a), corner(k.b), corner(k.c), corner(k.d)};
      }
      out.uvw.push_back(uv);
    }
    if (src.wantNormals) {
      if (const aiVector3D *n = src.mesh.mNormals) {
        auto corner = [n](unsigned i) { return Vector32{n[i].x, n[i].y, 0.0f - n[i].z}; };
        out.normals.push_back(corner(k.a));
        out.normals.push_back(corner(k.b));
        out.normals.push_back(corner(k.c));
        out.normals.push_back(corner(k.d));
      } else {
        // A mesh without normals among meshes with them: the face normal
        // (Newell's method over the host corners) on every corner.
        const aiVector3D *v = src.mesh.mVertices;
        const Vector p[4] = {hostPoint(v[k.a]), hostPoint(v[k.b]), hostPoint(v[k.c]),
                             hostPoint(v[k.d])};
        Vector sum{0, 0, 0};
        for (int i = 0; i < 4; ++i) {
          const Vector &u = p[i], &w = p[(i + 1) % 4];
          sum.x += (u.y - w.y) * (u.z + w.z);
          sum.y += (u.z - w.z) * (u.x + w.x);
          sum.z += (u.x - w.x) * (u.y + w.y);
        }
        const double l = length(sum);
        // Reversed corners on mirrored points give the mirrored normal, as
        // for the file's own normals.
        const Vector32 normal = l > 0 ? narrow(scale(sum, 1.0 / l)) : Vector32{0, 0, 0};
        for (int i = 0; i < 4; ++i)
          out.normals.push_back(normal);
      }
    }
  }

  static void emitTriangle(const Source &src, unsigned a, unsigned b, unsigned c, Piece &out) {
    emit(src, {a, b, c, c}, out);
  }

  // A quadrangle whose third and fourth corners share a point would read as
  // a triangle; it is turned until they differ, or, with one point on all
  // four corners, written as two triangles.
  static void emitQuad(const Source &src, Corners k, Piece &out) {
    for (int turn = 0; turn < 4; ++turn) {
      if (k.c != k.d) {
        emit(src, k, out);
        return;
      }
      k = {k.b, k.c, k.d, k.a};
    }
    emitTriangle(src, k.a, k.b, k.c, out);
    emitTriangle(src, k.a, k.c, k.d, out);
  }

  // One face of the file, corners reversed (the host's frame is mirrored).
  // The host splits a quadrangle along its b-d diagonal, so a concave one
  // is turned to have its inner corner at b or d. Larger convex polygons
  // become a fan of quadrangles from the first corner closed by a triangle
  // when the corner count is odd; concave ones are cut into triangles by
  // ear clipping, so that they cover the face and nothing else.
  static void emitFace(const Source &src, const aiFace &face, Piece &out) {
    const unsigned n = face.mNumIndices;
    const unsigned *i = face.mIndices;
    if (n == 3) {
      emitTriangle(src, i[0], i[2], i[1], out);
      return;
    }
    const aiVector3D *v = src.mesh.mVertices;
    if (n == 4) {
      const int reflex = reflexCorner(
          {hostPoint(v[i[0]]), hostPoint(v[i[1]]), hostPoint(v[i[2]]), hostPoint(v[i[3]])});
      if (reflex == 0 || reflex == 2)
        emitQuad(src, {i[1], i[0], i[3], i[2]}, out);
      else
        emitQuad(src, {i[0], i[3], i[2], i[1]}, out);
      return;
    }
    out.corners.clear();
    for (unsigned k = 0; k < n; ++k)
      out.corners.push_back(hostPoint(v[i[k]]));
    if (!isConvexPolygon(out.corners)) {
      const PolygonCut cut = cutPolygon(out.corners);
      if (!cut.clean)
        ++out.crossing;
      out.leftOut += cut.leftOut;
      for (const auto &t : cut.triangles)
        emitTriangle(src, i[t[0]], i[t[2]], i[t[1]], out);
      return;
    }
    auto r = [i, n](unsigned k) { return i[(n - k) % n]; };
    unsigned k = 1;
    for (; k + 2 < n; k += 2)
      emitQuad(src, {r(0), r(k), r(k + 1), r(k + 2)}, out);
    if (k + 1 < n)
      emitTriangle(src, r(0), r(k), r(k + 1), out);
  }

  // Faces [first, last) of the mesh into `out` (cleared first).
  static void convertRun(const Source &src, std::size_t first, std::size_t last, Piece &out) {
    out.clear();
    const aiMesh &mesh = src.mesh;
    for (std::size_t f = first; f < last; ++f) {
      const aiFace &face = mesh.mFaces[f];
      if (face.mNumIndices < 3 || !face.mIndices)
        ++out.skippedShort;
      else if (!isPolygonFace(face, mesh.mNumVertices))
        ++out.skippedBad;
      else
        emitFace(src, face, out);
    }
  }

  // Converts a mesh's faces run by run and hands each run to `take` in the
  // faces' order. A big mesh's runs are converted by a few threads side by
  // side, at most two runs per thread ahead of the one taken; `take` runs on
  // this thread only.
  // `ahead` runs on this thread before the first run is taken, while the
  // workers are already converting.
  template <class Take, class Ahead> void convertFaces(const Source &src, Take take, Ahead ahead) {
    const std::size_t faces = src.mesh.mNumFaces;
    const std::size_t runs = (faces + kPiece - 1) / kPiece;
    auto bounds = [faces](std::size_t run) {
      return std::pair{run * kPiece, std::min(faces, (run + 1) * kPiece)};
    };
    const unsigned workers =
        faces < kParallelFaces ? 0 : std::min(kMaxWorkers, std::thread::hardware_concurrency());
    auto oneByOne = [&] {
      ahead();
      Piece piece;
      piece.polygons.reserve(kPiece + 2);
      for (std::size_t run = 0; run < runs; ++run) {
        const auto [first, last] = bounds(run);
        convertRun(src, first, last, piece);
        take(piece, last - first);
      }
    };
    if (workers < 2)
      return oneByOne();
    struct Slot {
      Piece piece;
      std::size_t run = 0;
      bool ready = false;
    };
    const std::size_t slots = 2 * std::size_t(workers);
    std::vector<Slot> slot(slots);
    std::mutex m;
    std::condition_variable changed;
    std::size_t next = 0, taken = 0; // runs claimed by a worker, runs taken
    bool stop = false;
    std::exception_ptr failure;
    auto work = [&] {
      for (;;) {
        std::unique_lock lock(m);
        const std::size_t run = next++;
        if (run >= runs)
          return;
        changed.wait(lock, [&] { return stop || run < taken + slots; });
        if (stop)
          return;
        lock.unlock();
        Slot &s = slot[run % slots];
        try {
          const auto [first, last] = bounds(run);
          convertRun(src, first, last, s.piece);
        } catch (...) {
          lock.lock();
          if (!failure)
            failure = std::current_exception();
          stop = true;
          changed.notify_all();
          return;
        }
        lock.lock();
        s.run = run;
        s.ready = true;
        changed.notify_all();
      }
    };
    memhost::Workers threads;
    auto finish = [&] {
      {
        std::lock_guard lock(m);
        stop = true;
      }
      changed.notify_all();
      threads.join();
    };
    // Where the system gives fewer threads, fewer work; with none, this
    // thread converts the runs itself.
    if (threads.start(workers, work) == 0)
      return oneByOne();
    try {
      ahead();
      for (std::size_t run = 0; run < runs; ++run) {
        Slot &s = slot[run % slots];
        {
          std::unique_lock lock(m);
          changed.wait(lock, [&] { return failure || (s.ready && s.run == run); });
          if (failure)
            break;
        }
        const auto [first, last] = bounds(run);
        take(s.piece, last - first);
        {
          std::lock_guard lock(m);
          s.ready = false;
          taken = run + 1;
        }
        changed.notify_all();
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
    if (failure)
      std::rethrow_exception(failure);
  }

  bool fillPolygonObject(const aiNode &node, NodeId object, const std::string &name) {
    // The node's meshes that hold polygons, in the node's order.
    std::vector<Part> parts;
    std::uint64_t points = 0, estimate = 0, bones = 0, morphs = 0;
    for (unsigned i = 0; node.mMeshes && i < node.mNumMeshes; ++i) {
      const unsigned index = node.mMeshes[i];
      if (index >= meshUses_.size()) {
        warn("import-mesh-missing",
             "node \"" + name + "\": mesh " + std::to_string(index) + " does not exist; left out",
             name);
        continue;
      }
      const aiMesh *mesh = scene_.mMeshes[index];
      if (!isUsableMesh(mesh))
        continue;
      std::int64_t material = mesh->mMaterialIndex;
      if (mesh->mMaterialIndex >= materials_.size()) {
        warn("import-material-missing",
             "mesh \"" + text(mesh->mName) + "\": material " +
                 std::to_string(mesh->mMaterialIndex) + " does not exist; default material taken",
             name);
        material = -1;
      }
      parts.push_back({mesh, material});
      if (mesh->mNumBones > 0 && mesh->mBones)
        bones += mesh->mNumBones;
      if (mesh->mNumAnimMeshes > 0 && mesh->mAnimMeshes)
        morphs += mesh->mNumAnimMeshes;
      points += mesh->mNumVertices;
      // At most: one polygon for a triangle or quadrangle, corners - 2 for
      // a larger face (its cut into triangles and quadrangles).
      for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const unsigned corners = mesh->mFaces[f].mNumIndices;
        if (corners >= 3)
          estimate += corners <= 4 ? 1 : corners - 2;
      }
    }
    if (bones)
      warn("import-skin-left-out",
           "node \"" + name + "\": skin of " + std::to_string(bones) +
               " bones left out (the mesh is kept in its rest pose)",
           name);
    if (morphs)
      warn("import-morphs-left-out",
           "node \"" + name + "\": " + std::to_string(morphs) + " morph targets left out", name);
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
    buf.points = points;
    // The points go in pieces of a small buffer that stays in the cache,
    // while the first mesh's faces are being converted.
    bool pointsSent = false;
    auto sendPoints = [&] {
      if (std::exchange(pointsSent, true))
        return;
      constexpr std::size_t kPointPiece = 16384;
      std::vector<Vector> piece;
      piece.reserve(kPointPiece);
      for (const Part &p : parts)
        for (unsigned v = 0; v < p.mesh->mNumVertices; ++v) {
          piece.push_back(hostPoint(p.mesh->mVertices[v]));
          if (piece.size() == kPointPiece) {
            sink_.appendPoints(object, piece.data(), piece.size());
            piece.clear();
          }
        }
      if (!piece.empty())
        sink_.appendPoints(object, piece.data(), piece.size());
    };

    // Polygon ranges of each material, for the selections.
    std::vector<std::pair<std::int64_t, std::vector<std::pair<std::int32_t, std::int32_t>>>> ranges;
    std::size_t skippedShort = 0, skippedBad = 0, crossing = 0, leftOut = 0;
    std::int64_t base = 0;
    for (const Part &p : parts) {
      const aiMesh &mesh = *p.mesh;
      const std::size_t first = buf.emitted;
      const Source src{mesh, base, buf.wantNormals, buf.wantUVW};
      convertFaces(
          src,
          [&](const Piece &piece, std::size_t faces) {
            sendPiece(buf, piece);
            skippedShort += piece.skippedShort;
            skippedBad += piece.skippedBad;
            crossing += piece.crossing;
            leftOut += piece.leftOut;
            // Progress every 65,536 faces.
            const std::uint64_t before = facesDone_;
            facesDone_ += faces;
            for (std::uint64_t k = (before >> 16) + 1; k <= (facesDone_ >> 16); ++k)
              reportConversion(k << 16);
          },
          sendPoints);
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
    sendPoints(); // when no mesh had faces
    if (skippedShort)
      warn("import-points-lines-left-out",
           "node \"" + name + "\": " + std::to_string(skippedShort) +
               " points and lines left out (no polygons)",
           name);
    if (skippedBad)
      warn("import-faces-out-of-range",
           "node \"" + name + "\": " + std::to_string(skippedBad) +
               " faces with corners outside their mesh left out",
           name);
    if (crossing)
      warn("import-faces-self-crossing",
           "node \"" + name + "\": " + std::to_string(crossing) +
               " faces cross themselves; cut into triangles that face their normals" +
               (leftOut ? "; where none can, left out (" + std::to_string(leftOut) +
                              " triangles fewer than corners - 2)"
                        : std::string()),
           name);

    stats_.points += buf.points;
    stats_.polygons += buf.emitted;
    stats_.bulkBytes += buf.points * sizeof(Vector) + buf.emitted * sizeof(Polygon) +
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

  void reportConversion(std::uint64_t done) {
    if (totalFaces_ > 0)
      sink_.progress(kReadShare +
                     (kBuildEnd - kReadShare) * std::min(1.0, double(done) / double(totalFaces_)));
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
        warn("import-channel-no-object",
             "animation channel of \"" + text(ch->mNodeName) + "\": no such object; left out",
             text(ch->mNodeName));
        continue;
      }
      if (!done.insert(node->second).second) {
        warn("import-channel-twice",
             "animation channel of \"" + text(ch->mNodeName) + "\": a second one; left out",
             text(ch->mNodeName));
        continue;
      }
      addChannel(*ch, object->second, tps);
    }
    // The start time: the earliest key. Keys before time 0 (where readers
    // bake the repeats of an envelope's pre-behaviour) do not move it
    // before 0 when the animation has keys from 0 on.
    if (stats_.keys > 0)
      stats_.startSeconds = std::isfinite(earliestFromZero_) ? earliestFromZero_ : earliest_;
    if (anim.mNumMeshChannels > 0 || anim.mNumMorphMeshChannels > 0)
      warn("import-mesh-channels-left-out",
           "animation: " + std::to_string(anim.mNumMeshChannels + anim.mNumMorphMeshChannels) +
               " mesh and morph channels left out");
  }

  // The keys of one channel in time order; among keys at the same time the
  // first in the file's order holds, the others are counted in `dropped`.
  template <class Key>
  std::vector<unsigned> keyOrder(const Key *keys, unsigned n, std::size_t &dropped) const {
    std::vector<unsigned> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [keys](unsigned a, unsigned b) { return keys[a].mTime < keys[b].mTime; });
    std::vector<unsigned> out;
    out.reserve(n);
    for (unsigned k : order) {
      if (!out.empty() && keys[out.back()].mTime == keys[k].mTime) {
        ++dropped;
        continue;
      }
      out.push_back(k);
    }
    return out;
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
    std::size_t dropped = 0;

    if (ch.mPositionKeys && ch.mNumPositionKeys > 0) {
      auto t = tracks(hostapi::kDescPosition, kPosNames);
      for (unsigned k : keyOrder(ch.mPositionKeys, ch.mNumPositionKeys, dropped)) {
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
      for (unsigned k : keyOrder(ch.mRotationKeys, ch.mNumRotationKeys, dropped)) {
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
      for (unsigned k : keyOrder(ch.mScalingKeys, ch.mNumScalingKeys, dropped)) {
        const aiVectorKey &key = ch.mScalingKeys[k];
        const Vector v{key.mValue.x, key.mValue.y, key.mValue.z};
        if (!std::isfinite(key.mTime) || !finite(v))
          continue;
        keys(t, seconds(key.mTime), v);
      }
    }
    if (dropped)
      warn("import-keys-duplicate",
           "node \"" + text(ch.mNodeName) + "\": " + std::to_string(dropped) +
               " animation keys at a time already keyed left out (the first in the file holds)",
           text(ch.mNodeName));
  }

  // One key of the three component tracks of a channel.
  template <class Tracks> void keys(const Tracks &t, double time, const Vector &v) {
    sink_.key(t[0], time, v.x);
    sink_.key(t[1], time, v.y);
    sink_.key(t[2], time, v.z);
    earliest_ = std::min(earliest_, time);
    if (time >= 0)
      earliestFromZero_ = std::min(earliestFromZero_, time);
    ++stats_.keys;
  }

  // A warning with its stable code and the element it concerns (empty:
  // none), kept in ImportStats' three parallel lists.
  void warn(const char *code, std::string line, std::string object = {}) {
    if (stats_.warnings.size() < kMaxWarnings) {
      stats_.addWarning(code, std::move(line), std::move(object));
    } else if (stats_.warnings.size() == kMaxWarnings) {
      stats_.addWarning("import-more-warnings", "further warnings left out", {});
    }
  }
  static constexpr std::size_t kMaxWarnings = 200;

  aiScene &scene_;
  Sink &sink_;
  ImportStats &stats_;
  const ImportOptions &options_;
  bool freeMeshes_;
  std::string folder_, fileName_, stem_, textureFolder_;
  // The object at the top that carries the unit and axes (0: none), and
  // the levels it adds.
  NodeId top_ = 0;
  int topDepth_ = 0;
  double earliest_ = std::numeric_limits<double>::infinity();
  double earliestFromZero_ = std::numeric_limits<double>::infinity();
  std::unordered_map<const aiTexture *, std::string> embeddedPaths_;
  std::set<std::string> embeddedNames_;
  std::map<std::string, std::string> missingTextures_; // path -> warning
  std::optional<TextureIndex> textureIndex_;           // made at the first missing texture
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

bool convertScene(aiScene &scene, const std::string &path, const ImportOptions &options, Sink &sink,
                  ImportStats &stats, std::string &error, bool freeMeshes) {
  Converter converter(scene, path, options, sink, stats, freeMeshes);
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

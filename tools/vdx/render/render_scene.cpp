/*
 * Turns a parsed scene document into the flat lists of meshes, curves, lights, cameras, materials
 * and textures of a Scene. buildScene first collects the named materials and numbered shaders of
 * the whole tree, so a reference may stand before its definition, then walks the tree from the
 * root, handing the world matrix and material index down by value. Geometry is checked before it
 * is stored, and a fault in it ends the walk with an error; an unreadable texture, an unknown
 * geometry type or a point out of reach adds a warning and the build goes on. Number arrays may be
 * views into the document instead of copies, so the Scene keeps that document alive.
 */
#include "render_scene.h"

#include "image_io.h"
#include "safefile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

namespace kel::vdx::render {

// Meshes that became lights and meshes without triangles are not counted, as they never enter the
// list.
std::size_t Scene::triangleCount() const {
  std::size_t n = 0;
  for (const Mesh &mesh : meshes)
    n += mesh.triangleCount();
  return n;
}

namespace {

// A view of a numeric array: its binary block in place when it holds
// elements of type T, else its numbers converted.
template <typename T> bool viewOf(const Value &value, char tag, ArrayView<T> &view) {
  if (!value.isNumericArray() && value.type != Value::Type::Numbers)
    return false;
  // The block is used in place when its tag names the wanted element type and its address suits T;
  // a misaligned block, or one with another tag, is converted element by element below.
  if (value.binaryTag == tag &&
      reinterpret_cast<std::uintptr_t>(value.raw.data()) % alignof(T) == 0) {
    // This borrows the value's memory, so the view is good just as long as the document node that
    // owns it.
    view.data = reinterpret_cast<const T *>(value.raw.data());
    view.size = value.raw.size() / sizeof(T);
    return true;
  }
  const std::size_t n = value.numberCount();
  view.owned.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = value.numberAt(i);
    // The range test is written as a negated "inside", so NaN, which fails both comparisons, is
    // refused too. For 32-bit indices 3.0 passes as 3, while 2.5 and 2147483648 refuse the whole
    // array.
    if constexpr (std::is_integral_v<T>) {
      // Indices: whole numbers of 32 bits, or the array is refused.
      if (!(v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) ||
          v != std::floor(v))
        return false;
      view.owned[i] = static_cast<T>(v);
    } else {
      view.owned[i] = narrow(v);
    }
  }
  // The pointer is taken after the last resize of owned, since a later one could move the buffer
  // away from under it.
  view.data = view.owned.data();
  view.size = n;
  return true;
}

// Numbers past the third are ignored, and a value beyond the float range becomes an infinity.
Vec3 vec3(const std::vector<double> &n, Vec3 fallback) {
  if (n.size() < 3)
    return fallback;
  return {narrow(n[0]), narrow(n[1]), narrow(n[2])};
}

// Empty both for a missing attribute and for one with fewer than three numbers, so callers can
// supply their default with value_or.
std::optional<Vec3> vec3Attribute(const Node &node, std::string_view name) {
  const auto numbers = node.doubles(name);
  if (!numbers || numbers->size() < 3)
    return std::nullopt;
  return vec3(*numbers, {});
}

// An attribute holding several numbers gives its first.
std::optional<double> number(const Node &node, std::string_view name) {
  const auto numbers = node.doubles(name);
  if (!numbers || numbers->empty())
    return std::nullopt;
  return numbers->front();
}

// The working state of one build. The maps hold pointers to nodes of the document, which must
// outlive the builder, and scene and error belong to the caller.
struct Builder {
  Scene &scene;
  std::string folder;
  SceneError &error;
  bool failed = false;

  std::unordered_map<std::string, const Node *> definedMaterials;
  std::unordered_map<long long, const Node *> numberedShaders;
  // Keyed by the address of the block, so two blocks of the same name still make two materials.
  std::unordered_map<const Node *, int> materialIndex;
  std::unordered_map<std::string, int> textureIndex; // by the path as written
  std::unordered_map<safefile::Identity, int, safefile::IdentityHash> textureByFile;
  long long budget = kTexelBudget;      // the scene's
  long long texelBudget = kTexelBudget; // what is left of it

  // Keeps the first error and drops later ones. It returns false so that a check can report and
  // leave in one statement.
  bool fail(std::size_t offset, std::string message) {
    if (!failed) {
      failed = true;
      error = {offset, std::move(message)};
    }
    return false;
  }

  // Goes through all levels of the tree. Of two definitions with the same name or number the first
  // one met stays, because emplace does not overwrite.
  void collectDefinitions(const Node &node) {
    for (const Node &child : node.children) {
      if (child.kind == Kind::Material && child.defined)
        definedMaterials.emplace(std::string(child.name()), &child);
      else if (child.kind == Kind::NumberedShader && !child.numbers.empty())
        numberedShaders.emplace(static_cast<long long>(child.numbers.front()), &child);
      collectDefinitions(child);
    }
  }

  // The shader a role or link value stands for.
  const Node *shaderOf(const Value &value) const {
    // A shader written inline wins over a number. A lone plain number counts as a link as well,
    // and a number nobody defined gives null.
    if (value.shader)
      return value.shader.get();
    if ((value.type == Value::Type::NumberLink || value.type == Value::Type::Numbers) &&
        value.numbers.size() == 1) {
      const auto found = numberedShaders.find(static_cast<long long>(value.numbers.front()));
      return found == numberedShaders.end() ? nullptr : found->second;
    }
    return nullptr;
  }

  // The first "surface" attribute decides, even when its link leads nowhere and the result is
  // null.
  const Node *surfaceOf(const Node &material) const {
    for (const Attribute &attribute : material.attributes)
      if (attribute.name == "surface")
        return shaderOf(attribute.value);
    return nullptr;
  }

  // A Shader node with two or more names carries its type in the second; other nodes give their
  // first name.
  static std::string_view typeOf(const Node &shader) {
    return shader.kind == Kind::Shader && shader.names.size() > 1 ? shader.names[1] : shader.name();
  }

  // The texture a path names, read once per file: spellings of one file
  // (a link, "./", "//") share one texture, and the decoded texels of all
  // of them stay within the render's budget.
  int texture(const std::string &path) {
    if (path.empty())
      return -1;
    std::filesystem::path resolved(path);
    if (resolved.is_relative() && !folder.empty())
      resolved = std::filesystem::path(folder) / resolved;
    // The key is the joined path without any clean-up, so "a.png" and "./a.png" are two keys here;
    // readTexture finds that they are one file.
    const std::string key = resolved.string();
    if (const auto found = textureIndex.find(key); found != textureIndex.end())
      return found->second;
    const int index = readTexture(key);
    // A failure is stored as -1 too, so a path that many materials share is tried, and warned
    // about, once.
    textureIndex.emplace(key, index);
    return index;
  }

  // Gives the index in scene.textures, or -1 with a warning. A picture that cannot be used does
  // not fail the scene.
  int readTexture(const std::string &key) {
    auto leftOut = [&](const std::string &why) {
      scene.warnings.push_back("texture \"" + key + "\" " + why +
                               "; its material shows its diffuse colour");
      return -1;
    };
    std::error_code ec;
    if (!std::filesystem::exists(key, ec))
      return leftOut("does not exist");
    struct stat st {};
    std::string why;
    const int fd = safefile::openForReading(key, st, why, kMaxTextureFileBytes);
    if (fd < 0)
      return leftOut("cannot be read (" + why + ")");
    // The identity comes from the stat of the opened file, not from its name, so links and other
    // spellings meet in one entry.
    const safefile::Identity id = safefile::identityOf(st);
    if (const auto found = textureByFile.find(id); found != textureByFile.end()) {
      ::close(fd);
      // This may be a remembered -1: another spelling of a file that failed before is not read or
      // warned about again.
      return found->second;
    }
    std::string bytes;
    const bool read = safefile::readAll(fd, bytes, why, kMaxTextureFileBytes,
                                        static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    int index = -1;
    if (!read) {
      leftOut("cannot be read (" + why + ")");
    } else {
      // The picture never takes the place of a texture it shows.
      safefile::protect(id, "a texture of the scene");
      // Two limits hold at once, that of a single texture and what the scene has left. A texture
      // that fails to decode takes nothing from the budget.
      const long long allowed = std::min(kMaxTextureTexels, texelBudget);
      Texture texture;
      long long texels = 0;
      if (decodeImage(bytes, texture, why, allowed, &texels)) {
        texelBudget -= texels;
        index = static_cast<int>(scene.textures.size());
        scene.textures.push_back(std::move(texture));
      } else if (texels > 0 && texels <= kMaxTextureTexels && texels > texelBudget) {
        leftOut("is left out: its " + std::to_string(texels) +
                " texels pass what is left of the render's budget of " + std::to_string(budget) +
                " texels for textures");
      } else {
        leftOut("cannot be read (" + why + ")");
      }
    }
    // Recorded after success and failure alike, which is what makes the lookup by identity above
    // complete.
    textureByFile.emplace(id, index);
    return index;
  }

  void readTextureShader(const Node &shader, Material &material) {
    const Attribute *path = shader.attribute("texture");
    if (!path || path->value.type != Value::Type::String)
      return;
    material.texture = texture(path->value.text);
    // Without a usable texture the scales, shifts and projection keep their defaults, and the
    // material falls back on its diffuse colour.
    if (material.texture < 0)
      return;
    material.scaleU = narrow(number(shader, "scale_u").value_or(1));
    material.scaleV = narrow(number(shader, "scale_v").value_or(1));
    material.shiftU = narrow(number(shader, "shift_u").value_or(0));
    material.shiftV = narrow(number(shader, "shift_v").value_or(0));
    if (const Attribute *wrap = shader.attribute("wrap");
        wrap && wrap->value.type == Value::Type::Bool)
      material.wrap = wrap->value.flag;
    // A missing uv_projection counts as 4. The value 5 takes effect only together with a matrix of
    // exactly 16 numbers; otherwise the flat mapping stays off.
    if (number(shader, "uv_projection").value_or(4) == 5) {
      if (const auto m = shader.doubles("transform_obj_to_uv"); m && m->size() == 16) {
        material.flat = true;
        material.objectToUv = Affine::fromScene(m->data());
      }
    }
  }

  // The material of a material block (its surface shader's colour and
  // texture), made once per block.
  int material(const Node *block) {
    // Index 0 is the default material that buildScene adds before the walk.
    if (!block)
      return 0;
    if (const auto found = materialIndex.find(block); found != materialIndex.end())
      return found->second;
    Material material;
    material.name = std::string(block->name());
    if (const Node *surface = surfaceOf(*block)) {
      // The loop does not stop at the first "diffuse", so with several of them a later colour
      // replaces an earlier one.
      for (const Attribute &attribute : surface->attributes) {
        if (attribute.name != "diffuse")
          continue;
        const Value::Type type = attribute.value.type;
        if (type == Value::Type::ShaderLink || type == Value::Type::NumberLink) {
          // A link to a shader of another type is passed over, and the material keeps its default
          // diffuse colour.
          if (const Node *linked = shaderOf(attribute.value);
              linked && typeOf(*linked) == "texture2_rgb")
            readTextureShader(*linked, material);
        } else if (const auto numbers = doubles(attribute.value); numbers && numbers->size() >= 3) {
          material.diffuse = vec3(*numbers, material.diffuse);
        }
      }
    }
    const int index = static_cast<int>(scene.materials.size());
    scene.materials.push_back(std::move(material));
    materialIndex.emplace(block, index);
    return index;
  }

  // The emitter a material block makes of its object, if its surface is one.
  std::optional<Light> emitter(const Node *block) const {
    // Nothing is returned for a block without a surface shader or with one of an ordinary type;
    // walk then treats the block as a material.
    if (!block)
      return std::nullopt;
    const Node *surface = surfaceOf(*block);
    if (!surface)
      return std::nullopt;
    const std::string_view type = typeOf(*surface);
    if (type != "kel_point_light" && type != "kel_mesh_light")
      return std::nullopt;
    Light light;
    light.area = type == "kel_mesh_light";
    const float power = narrow(number(*surface, "power").value_or(100));
    // Power 100 leaves the colour as it is. Power 50 with colour (1, 0.5, 0) gives (0.5, 0.25, 0).
    light.color = vec3Attribute(*surface, "color").value_or(Vec3{1, 1, 1}) * (power / 100.0f);
    return light;
  }

  // A statement with the wrong count of numbers gives the identity, so it has no effect on the
  // matrix it is multiplied into.
  static Affine transformOf(const Node &statement) {
    const std::vector<double> &n = statement.numbers;
    Affine a;
    if (statement.kind == Kind::Transform || statement.kind == Kind::SetTransform) {
      if (n.size() == 16)
        a = Affine::fromScene(n.data());
    } else if (statement.kind == Kind::Scale && n.size() == 3) {
      a.m[0] = n[0];
      a.m[4] = n[1];
      a.m[8] = n[2];
    } else if (statement.kind == Kind::Translate && n.size() == 3) {
      a.m[9] = n[0];
      a.m[10] = n[1];
      a.m[11] = n[2];
    }
    return a;
  }

  // Later code reads the arrays through these indices without checking again, so this has to pass
  // first. With a limit of 0 any index fails.
  bool checkIndices(const Mesh &mesh, const ArrayView<std::int32_t> &indices, std::size_t limit,
                    const char *what, const char *of) {
    for (std::size_t i = 0; i < indices.size; ++i) {
      const std::int32_t index = indices.at(i);
      if (index < 0 || static_cast<std::size_t>(index) >= limit)
        return fail(mesh.offset, "mesh \"" + mesh.name + "\": " + what + " " +
                                     std::to_string(index) + " at element " + std::to_string(i) +
                                     " is outside its " + std::to_string(limit) + " " + of);
    }
    return true;
  }

  // Reads and checks the arrays, then stores the result either as a light or as a mesh to draw.
  // False means that fail has set the error; a mesh with nothing to draw is still a success.
  bool mesh(const Node &geometry, const std::string &name, const Affine &toWorld, int materialAt,
            const std::optional<Light> &light) {
    Mesh mesh;
    mesh.name = name;
    mesh.offset = geometry.offset;
    mesh.toWorld = toWorld;
    mesh.material = materialAt;
    // A missing optional array succeeds and leaves its view empty. One that is present but
    // malformed fails, required or not.
    auto array = [&](const char *attributeName, char tag, auto &view, bool required) {
      const Attribute *attribute = geometry.attribute(attributeName);
      if (!attribute)
        return !required ||
               fail(geometry.offset, "mesh \"" + name + "\" has no \"" + attributeName + "\"");
      if (!viewOf(attribute->value, tag, view))
        return fail(attribute->offset, "mesh \"" + name + "\": \"" + attributeName +
                                           "\" is not an array of " +
                                           (tag == 'i' ? "whole 32-bit numbers" : "numbers"));
      return true;
    };
    if (!array("vertices", 'c', mesh.vertices, true) ||
        !array("triangles", 'i', mesh.triangles, true) ||
        !array("normals", 'c', mesh.normals, false) ||
        !array("triangles_norm", 'i', mesh.trianglesNorm, false) ||
        !array("uv_tex", 'f', mesh.uvs, false) ||
        !array("triangles_uv", 'i', mesh.trianglesUv, false))
      return false;
    // This must hold before the vertex count serves as the limit for the indices.
    if (mesh.vertices.size % 3 != 0)
      return fail(geometry.offset, "mesh \"" + name + "\": " + std::to_string(mesh.vertices.size) +
                                       " vertex coordinates are not whole triples");
    if (mesh.triangles.size % 3 != 0)
      return fail(geometry.offset, "mesh \"" + name + "\": " + std::to_string(mesh.triangles.size) +
                                       " triangle indices are not whole triangles");
    if (!checkIndices(mesh, mesh.triangles, mesh.vertexCount(), "triangle index", "vertices"))
      return false;
    // Normals and texture coordinates are optional; when present, their
    // index arrays must follow the triangles corner for corner.
    auto corners = [&](ArrayView<float> &data, ArrayView<std::int32_t> &indices, std::size_t width,
                       const char *what, const char *indexName) {
      if (data.empty() && indices.empty())
        return true;
      // This also catches data without its index array when the mesh has triangles: 0 indices do
      // not match the corner count.
      if (indices.size != mesh.triangles.size)
        return fail(geometry.offset, "mesh \"" + name + "\": \"" + indexName + "\" holds " +
                                         std::to_string(indices.size) + " indices for " +
                                         std::to_string(mesh.triangles.size) + " triangle corners");
      // The width turns a count of floats into a count of entries: 8 uv floats of width 2 make 4
      // pairs, so indices 0 to 3 are allowed.
      return checkIndices(mesh, indices, data.size / width, (std::string(what) + " index").c_str(),
                          what);
    };
    // Normals without an index array are taken as one per vertex, in vertex order, which needs
    // exactly as many numbers as there are vertex coordinates.
    if (!mesh.normals.empty() && mesh.trianglesNorm.empty()) {
      if (mesh.normals.size != mesh.vertices.size)
        return fail(geometry.offset, "mesh \"" + name +
                                         "\": " + std::to_string(mesh.normals.size / 3) +
                                         " normals without \"triangles_norm\" for " +
                                         std::to_string(mesh.vertexCount()) + " vertices");
      mesh.normalsPerVertex = true;
    } else if (!corners(mesh.normals, mesh.trianglesNorm, 3, "normals", "triangles_norm")) {
      return false;
    }
    if (!corners(mesh.uvs, mesh.trianglesUv, 2, "uv", "triangles_uv"))
      return false;

    // An emitter's mesh becomes a light and nothing else: it is neither drawn nor counted in the
    // scene's bounds.
    if (light) {
      addLight(*light, mesh);
      return true;
    }
    if (mesh.triangles.empty())
      return true;
    Bounds local;
    std::size_t notFinite = 0;
    // Points that are not finite stay out of the box, since a single infinity or NaN would spoil
    // the bounds the views are framed by.
    for (std::size_t i = 0; i + 2 < mesh.vertices.size; i += 3) {
      const Vec3 p{mesh.vertices.at(i), mesh.vertices.at(i + 1), mesh.vertices.at(i + 2)};
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
        local.add(p);
      else
        ++notFinite;
    }
    if (notFinite > 0)
      scene.warnings.push_back("mesh \"" + name + "\": " + std::to_string(notFinite) +
                               (notFinite == 1 ? " vertex has" : " vertices have") +
                               " no finite place; the triangles on them are left out");
    addBox(local, toWorld, "mesh", name);
    scene.meshes.push_back(std::move(mesh));
    return true;
  }

  // Widens the scene's bounds by an object's box in world space; corners
  // beyond the picture's reach are left out, with a warning.
  void addBox(const Bounds &local, const Affine &toWorld, const char *kind,
              const std::string &name) {
    if (local.empty())
      return;
    bool beyond = false;
    // The bits of corner choose low or high per axis: corner 5 (binary 101) takes high x, low y
    // and high z. An affine map keeps the box within the hull of its eight mapped corners, so no
    // other points need mapping.
    for (int corner = 0; corner < 8; ++corner) {
      const Vec3 p = toWorld.point({corner & 1 ? local.high.x : local.low.x,
                                    corner & 2 ? local.high.y : local.low.y,
                                    corner & 4 ? local.high.z : local.low.z});
      // The test also fails for NaN. When all eight corners fail, the object leaves the bounds
      // untouched.
      if (withinRange(p, kSceneRange))
        scene.bounds.add(p);
      else
        beyond = true;
    }
    if (beyond)
      scene.warnings.push_back(std::string(kind) + " \"" + name +
                               "\" reaches farther than 1e17 units from the origin; the views "
                               "frame what lies within, and the picture may leave the rest out");
  }

  // Takes the light by value, since emitter's result holds just colour and kind, and fills in
  // name, place and area from the mesh.
  void addLight(Light light, const Mesh &mesh) {
    light.name = mesh.name;
    Vec3 sum;
    const std::size_t n = mesh.vertexCount();
    for (std::size_t v = 0; v < n; ++v)
      sum = sum + mesh.toWorld.point({mesh.vertices.at(3 * v), mesh.vertices.at(3 * v + 1),
                                      mesh.vertices.at(3 * v + 2)});
    // The mean of the vertices in world space. A mesh without vertices puts the light at the
    // origin of its transform.
    light.position = n ? sum * (1.0f / static_cast<float>(n)) : mesh.toWorld.point({});
    if (light.area) {
      float total = 0;
      for (std::size_t t = 0; t < mesh.triangleCount(); ++t) {
        Vec3 c[3];
        for (int k = 0; k < 3; ++k) {
          const std::size_t v = static_cast<std::size_t>(mesh.triangles.at(3 * t + k));
          c[k] = mesh.toWorld.point(
              {mesh.vertices.at(3 * v), mesh.vertices.at(3 * v + 1), mesh.vertices.at(3 * v + 2)});
          light.triangles.push_back(c[k]);
        }
        // Half the length of the cross product is the triangle's area, measured after the
        // transform so that scaling counts. The list holds running totals: areas 2, 3 and 5 are
        // stored as 2, 5 and 10, one entry for three stored corners.
        total += 0.5f * length(cross(c[1] - c[0], c[2] - c[0]));
        light.cumulativeArea.push_back(total);
      }
      // An area of no extent (a light of size 0) shines from its centre.
      if (total <= 0) {
        light.triangles.clear();
        light.cumulativeArea.clear();
        light.area = false;
      }
    }
    scene.lights.push_back(std::move(light));
  }

  // Checks the counts against the points before anything is indexed. Curves without vertices
  // succeed but are not stored.
  bool curves(const Node &geometry, const std::string &name, const Affine &toWorld,
              int materialAt) {
    Curves curves;
    curves.name = name;
    curves.offset = geometry.offset;
    curves.toWorld = toWorld;
    curves.material = materialAt;
    const Attribute *p = geometry.attribute("p");
    const auto counts = geometry.ints("nvertices");
    if (!p || !viewOf(p->value, 'c', curves.points) || !counts)
      return fail(geometry.offset,
                  "curves \"" + name + "\" need \"p\" and \"nvertices\" arrays of numbers");
    curves.vertexCounts = *counts;
    std::size_t total = 0;
    for (const std::int32_t n : curves.vertexCounts) {
      // Refused before the cast below, which would turn a negative count into a huge unsigned one.
      if (n < 0)
        return fail(geometry.offset,
                    "curves \"" + name + "\": a curve of " + std::to_string(n) + " vertices");
      total += static_cast<std::size_t>(n);
    }
    // Counts of 4 and 7 make 11 vertices and need exactly 33 numbers in "p".
    if (curves.points.size != 3 * total)
      return fail(geometry.offset, "curves \"" + name + "\": \"nvertices\" add up to " +
                                       std::to_string(total) + " vertices, \"p\" holds " +
                                       std::to_string(curves.points.size / 3));
    const float radius = narrow(number(geometry, "radius").value_or(0.5));
    // Radii per vertex are used only if there is one for each vertex; with any other count they
    // are ignored and the single radius applies throughout.
    if (const auto pr = geometry.floats("pr"); pr && pr->size() == total)
      curves.radii = *pr;
    else
      curves.radii.assign(total, radius);
    Bounds local;
    std::size_t notFinite = 0;
    for (std::size_t i = 0; i < total; ++i) {
      const Vec3 q{curves.points.at(3 * i), curves.points.at(3 * i + 1),
                   curves.points.at(3 * i + 2)};
      if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z))
        local.add(q);
      else
        ++notFinite;
    }
    if (notFinite > 0)
      scene.warnings.push_back("curves \"" + name + "\": " + std::to_string(notFinite) +
                               (notFinite == 1 ? " vertex has" : " vertices have") +
                               " no finite place; the segments on them are left out");
    addBox(local, toWorld, "curves", name);
    if (total > 0)
      scene.curves.push_back(std::move(curves));
    return true;
  }

  // Collects the camera's own transforms first, then maps its position and axes through the
  // result. It has no failing case, so walk ignores what it returns.
  bool camera(const Node &block, const Affine &parent) {
    Camera camera;
    camera.name = std::string(block.name());
    camera.offset = block.offset;
    Affine placement = parent;
    bool hasTransform = false, animated = false;
    for (const Node &child : block.children) {
      if (child.kind == Kind::Transform || child.kind == Kind::SetTransform) {
        // A set-transform starts again from the parent and drops what came before it: Transform A,
        // SetTransform B, Transform C ends as parent * B * C.
        placement = (child.kind == Kind::SetTransform ? parent : placement) * transformOf(child);
        hasTransform = true;
      } else if (child.kind == Kind::Animation) {
        animated = true;
      }
    }
    // False just for a camera whose placement is left to an animation, with no transform of its
    // own beside it.
    camera.placed = hasTransform || !animated;
    const Vec3 position = vec3Attribute(block, "position").value_or(Vec3{});
    const Vec3 direction = vec3Attribute(block, "direction").value_or(Vec3{0, 0, -1});
    const Vec3 up = vec3Attribute(block, "up").value_or(Vec3{0, 1, 0});
    camera.position = placement.point(position);
    // Directions go through vector(), which leaves out the offset, and are normalized afterwards
    // because the matrix may scale them.
    camera.direction = normalize(placement.vector(direction));
    camera.up = normalize(placement.vector(up));
    camera.fovDegrees = narrow(number(block, "fov").value_or(60));
    scene.cameras.push_back(std::move(camera));
    return true;
  }

  // One block and what it holds, under the world matrix of its parent and
  // the material in force there.
  bool walk(const Node &node, Affine matrix, int materialAt) {
    // The matrix as it was on entry, which a set-transform goes back to. Changes to the copy in
    // matrix end with this block and do not reach its siblings.
    const Affine parent = matrix;
    // An object's material: its material block or use line, wherever it
    // stands among the object's statements.
    const Node *materialBlock = nullptr;
    // The first usable statement wins. A use line naming an unknown material is skipped and the
    // search goes on.
    if (node.kind == Kind::Object) {
      for (const Node &child : node.children) {
        if (child.kind == Kind::Material && !child.defined) {
          materialBlock = &child;
          break;
        }
        if (child.kind == Kind::UseMaterial) {
          const auto found = definedMaterials.find(std::string(child.name()));
          if (found != definedMaterials.end()) {
            materialBlock = found->second;
            break;
          }
        }
      }
    }
    const std::optional<Light> light = emitter(materialBlock);
    // An emitter does not become a material, so the inherited index stays in force.
    if (materialBlock && !light)
      materialAt = material(materialBlock);

    // Statements act in order: a transform affects the children after it, not those before.
    for (const Node &child : node.children) {
      switch (child.kind) {
      case Kind::Transform:
      case Kind::Scale:
      case Kind::Translate:
        // The new map goes on the right and so is applied to points first. Translate by (10, 0, 0)
        // followed by scale 2 takes (1, 0, 0) to (12, 0, 0), not (22, 0, 0).
        matrix = matrix * transformOf(child);
        break;
      case Kind::SetTransform:
        matrix = parent * transformOf(child);
        break;
      case Kind::Rotate:
        if (!warnedRotate) {
          scene.warnings.push_back("rotate statements are not applied");
          warnedRotate = true;
        }
        break;
      case Kind::UseMaterial:
        // An object's use lines were settled before the loop. Elsewhere the line holds for the
        // children that follow, unless it names an emitter, which is passed over.
        if (node.kind != Kind::Object) {
          const auto found = definedMaterials.find(std::string(child.name()));
          if (found != definedMaterials.end() && !emitter(found->second))
            materialAt = material(found->second);
        }
        break;
      case Kind::Group:
      case Kind::Object:
        // A failure below ends the walk at every level above, leaving the first error in place.
        if (!walk(child, matrix, materialAt))
          return false;
        break;
      case Kind::Camera:
        camera(child, matrix);
        break;
      case Kind::Geometry: {
        // Messages and stored geometry carry the object's name; geometry outside an object goes by
        // its type.
        const std::string name(node.kind == Kind::Object ? node.name() : child.name());
        if (child.name() == "triangles") {
          if (!mesh(child, name, matrix, materialAt, light))
            return false;
        } else if (child.name() == "kel_bezier_curves") {
          // Curves under an emitter are skipped without being read: they are neither drawn nor
          // turned into a light.
          if (!light && !curves(child, name, matrix, materialAt))
            return false;
        } else if (!warnedGeometry.count(std::string(child.name()))) {
          warnedGeometry.emplace(std::string(child.name()), true);
          scene.warnings.push_back("geometry of type \"" + std::string(child.name()) +
                                   "\" is not shown");
        }
        break;
      }
      // Definitions land here as well; they were collected before the walk and need no work of
      // their own.
      default:
        break;
      }
    }
    return true;
  }

  // These live in the builder, not in walk, so the recursion warns once per scene about rotations
  // and once per unknown geometry type.
  bool warnedRotate = false;
  std::unordered_map<std::string, bool> warnedGeometry;
};

} // namespace

std::optional<Scene> buildScene(std::shared_ptr<const Node> document, const std::string &folder,
                                SceneError &error, long long texelBudget) {
  Scene scene;
  // Meshes and curves may point into the document's arrays, so the scene shares ownership of it
  // for as long as it lives.
  scene.document = document;
  // This must be the first material: the walk starts with index 0, and objects without a material
  // keep it.
  scene.materials.emplace_back(); // the default grey
  Builder builder{scene, folder, error};
  // Both start equal; texelBudget shrinks as textures are read, while budget stays whole for the
  // warning text.
  builder.texelBudget = builder.budget = texelBudget;
  builder.collectDefinitions(*document);
  // On failure the half-built scene is dropped and error holds the reason and its offset in the
  // document.
  if (!builder.walk(*document, Affine{}, 0))
    return std::nullopt;
  return scene;
}

} // namespace kel::vdx::render

// What the preview renderer takes from a parsed .vdx tree: every mesh and
// curve set placed in world space through its nested group transforms, its
// material, the emitters, the cameras and the scene's bounds. Nothing here
// traces rays; render.h does.
#pragma once

#include "render_math.h"
#include "vdx_reader.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel::vdx::render {

// An image of 8-bit RGB pixels, row after row from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  const std::uint8_t *at(int x, int y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

// A numeric array of the file, as little-endian words in place (binary
// block) or converted (text form). Either way `at` reads element i.
template <typename T> struct ArrayView {
  const T *data = nullptr;
  std::size_t size = 0;
  std::vector<T> owned; // text arrays, converted

  T at(std::size_t i) const { return data[i]; }
  bool empty() const { return size == 0; }
};

struct Material {
  std::string name;
  Vec3 diffuse{0.65f, 0.65f, 0.65f};
  // The texture of the diffuse colour, or -1.
  int texture = -1;
  float scaleU = 1, scaleV = 1, shiftU = 0, shiftV = 0;
  bool wrap = true;
  // Flat projection: texture coordinates from object-space positions.
  bool flat = false;
  Affine objectToUv;
};

struct Mesh {
  std::string name;
  std::size_t offset = 0;    // the geometry block in the file
  Affine toWorld;            // object space to world space
  ArrayView<float> vertices; // x, y, z per vertex, object space
  ArrayView<std::int32_t> triangles;
  ArrayView<float> normals; // x, y, z, indexed by trianglesNorm
  ArrayView<std::int32_t> trianglesNorm;
  // Normals without their own indices: one per vertex, indexed as the vertices.
  bool normalsPerVertex = false;
  ArrayView<float> uvs; // u, v, indexed by trianglesUv
  ArrayView<std::int32_t> trianglesUv;
  int material = 0;
  std::size_t vertexCount() const { return vertices.size / 3; }
  std::size_t triangleCount() const { return triangles.size / 3; }
};

// Hair: polylines with a radius per vertex.
struct Curves {
  std::string name;
  std::size_t offset = 0;
  Affine toWorld;
  ArrayView<float> points; // x, y, z per vertex
  std::vector<float> radii;
  std::vector<std::int32_t> vertexCounts;
  int material = 0;
};

// A light: the file's emitter meshes. A point light shines from the centre
// of its octahedron; a mesh light from points spread over its surface.
struct Light {
  std::string name;
  Vec3 color; // colour times power / 100
  bool area = false;
  Vec3 position;               // point lights
  std::vector<Vec3> triangles; // mesh lights: three corners per triangle, world space
  std::vector<float> cumulativeArea;
};

struct Camera {
  std::string name;
  std::size_t offset = 0;
  Vec3 position;
  Vec3 direction{0, 0, -1};
  Vec3 up{0, 1, 0};
  float fovDegrees = 60; // horizontal
  // Animated cameras carry their placement only in their animation keys.
  bool placed = true;
};

struct Texture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

struct Bounds {
  Vec3 low{1e30f, 1e30f, 1e30f};
  Vec3 high{-1e30f, -1e30f, -1e30f};
  bool empty() const { return low.x > high.x; }
  // Points of no finite place are left out.
  void add(Vec3 p) {
    if (!isFinite(p))
      return;
    low = vmin(low, p);
    high = vmax(high, p);
  }
};

struct Scene {
  // The parsed file; the meshes' binary arrays point into it.
  std::shared_ptr<const Node> document;
  std::vector<Mesh> meshes;
  std::vector<Curves> curves;
  std::vector<Material> materials; // materials[0]: the default grey
  std::vector<Texture> textures;
  std::vector<Light> lights;
  std::vector<Camera> cameras;
  Bounds bounds; // of meshes and curves in world space (emitters left out)
  std::vector<std::string> warnings;

  std::size_t triangleCount() const;
};

struct SceneError {
  std::size_t offset = 0;
  std::string message;
};

// The texels decoded for all the textures of one scene (768 MiB as RGB).
inline constexpr long long kTexelBudget = 1LL << 28;

// Builds the scene from a parsed document. Relative texture paths are taken
// from `folder`. Each texture file is read once, however its path is spelt;
// one that cannot be read (a folder, a device, a pipe, a damaged image) or
// that would pass `texelBudget` is left out with a warning. A mesh whose arrays do not fit together
// (an index outside its vertices, counts that are not whole triangles) is refused with the offset
// of its geometry block.
std::optional<Scene> buildScene(std::shared_ptr<const Node> document, const std::string &folder,
                                SceneError &error, long long texelBudget = kTexelBudget);

} // namespace kel::vdx::render

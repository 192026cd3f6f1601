// Scenes for the renderer's tests, written with the text scene writer, and
// the pixels of their pictures.
#pragma once

#include "kelScene_api_file.h"
#include "memory_writer.h"
#include "read_back.h"
#include "render.h"
#include "render_scene.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace rendertest {

using kel::vdx::render::Vec3;

// A scene file built call by call on the text writer, with binary arrays as
// the exporter writes them (or arrays of numbers in text).
class SceneText {
public:
  explicit SceneText(bool binaryArrays = true)
      : api_(std::make_unique<kelScene_api_file>(out_.file(), binaryArrays)) {}
  kelScene_api &api() { return *api_; }

  // A camera block as the camera node writes it.
  void camera(const char *name, Vec3 position, Vec3 direction, float fov = 90,
              const double *placement = nullptr) {
    api_->beginCamera(name);
    const char *perspective = "perspective";
    api_->setAttribute("projection", ValueKind::StringRef, &perspective);
    api_->setAttribute("fov", ValueKind::Float, &fov);
    double3("position", position);
    double3("direction", direction);
    double3("up", {0, 1, 0});
    if (placement)
      api_->transform(placement);
    api_->endCamera();
  }

  void beginGroup(const char *name, const double *transform = nullptr) {
    api_->beginGroup(name, 1);
    if (transform)
      api_->transform(transform);
  }
  void endGroup() { api_->endGroup(); }

  // One object of triangles; uvs (two per vertex) are indexed as the
  // vertices when given.
  void mesh(const char *name, const std::vector<float> &vertices,
            const std::vector<std::int32_t> &triangles, const std::vector<float> &uvs = {}) {
    api_->beginObject(name, 1);
    api_->beginGeometry("triangles");
    array("vertices", ValueKind::Float3, vertices.data(), vertices.size() / 3);
    if (!uvs.empty()) {
      array("uv_tex", ValueKind::Float, uvs.data(), uvs.size());
      array("triangles_uv", ValueKind::Int, triangles.data(), triangles.size());
    }
    array("triangles", ValueKind::Int, triangles.data(), triangles.size());
    api_->endGeometry();
  }
  // Closes the object opened by mesh or curves, with a "kel_diffuse"
  // material of that colour, or a texture on "kel_advanced".
  void endObject(Vec3 diffuse, const std::string &texture = {}) {
    ShaderText *textureShader = nullptr;
    if (!texture.empty()) {
      api_->beginShader(nullptr, "texture2_rgb");
      const char *path = texture.c_str();
      api_->setAttribute("texture", ValueKind::StringRef, &path);
      const int on = 1;
      api_->setAttribute("wrap", ValueKind::Bool, &on);
      const int uvProjection = 4;
      api_->setAttribute("uv_projection", ValueKind::Int, &uvProjection);
      api_->endShader();
      textureShader = api_->lastShader();
    }
    api_->beginShader(nullptr, textureShader ? "kel_advanced" : "kel_diffuse");
    float3("diffuse", diffuse);
    if (textureShader)
      api_->linkShader("diffuse", textureShader);
    api_->endShader();
    ShaderText *surface = api_->lastShader();
    api_->beginMaterial("m", 1);
    api_->assignShader(ShaderRole::Surface, surface);
    api_->endMaterial();
    api_->endObject();
  }

  // A quad of two triangles with corners a, b, c, d (counter-clockwise as
  // seen from the camera) and the texture coordinates of the corners.
  void quad(const char *name, Vec3 a, Vec3 b, Vec3 c, Vec3 d, Vec3 diffuse,
            const std::string &texture = {},
            const std::vector<float> &uvs = {0, 1, 1, 1, 1, 0, 0, 0}) {
    mesh(name, {a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z, d.x, d.y, d.z}, {0, 1, 2, 0, 2, 3},
         texture.empty() ? std::vector<float>{} : uvs);
    endObject(diffuse, texture);
  }
  // An axis-aligned box.
  void box(const char *name, Vec3 low, Vec3 high, Vec3 diffuse) {
    std::vector<float> v;
    for (int i = 0; i < 8; ++i) {
      v.push_back(i & 1 ? high.x : low.x);
      v.push_back(i & 2 ? high.y : low.y);
      v.push_back(i & 4 ? high.z : low.z);
    }
    mesh(name, v, {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                   2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});
    endObject(diffuse);
  }

  // An emitter as the light translator writes it: an octahedron of half
  // size `half` around the origin of the open group.
  void light(const char *name, const char *type, int power, Vec3 color, float half = 1) {
    api_->beginObject(name, 1);
    api_->beginGeometry("triangles");
    const std::vector<float> v = {0,     -half, 0, half, 0, 0,     0, 0,    half,
                                  -half, 0,     0, 0,    0, -half, 0, half, 0};
    const std::vector<std::int32_t> t = {2, 1, 0, 1, 2, 5, 3, 2, 0, 2, 3, 5,
                                         4, 3, 0, 3, 4, 5, 1, 4, 0, 4, 1, 5};
    array("vertices", ValueKind::Float3, v.data(), 6);
    array("normals", ValueKind::Float3, v.data(), 6);
    array("triangles", ValueKind::Int, t.data(), t.size());
    api_->endGeometry();
    api_->beginMaterial(name, 1);
    api_->beginShader(nullptr, type);
    api_->setAttribute("power", ValueKind::Int, &power);
    float3("color", color);
    api_->endShader();
    api_->assignShader(ShaderRole::Surface, api_->lastShader());
    api_->endMaterial();
    api_->endObject();
  }

  // Hair: polylines with one radius per vertex.
  void curves(const char *name, const std::vector<float> &points, const std::vector<float> &radii,
              const std::vector<std::int32_t> &counts) {
    api_->beginObject(name, 1);
    api_->beginGeometry("kel_bezier_curves");
    array("p", ValueKind::Float3, points.data(), points.size() / 3);
    array("pr", ValueKind::Float, radii.data(), radii.size());
    array("nvertices", ValueKind::Int, counts.data(), counts.size());
    api_->endGeometry();
  }

  std::string text() {
    api_.reset();
    return out_.text();
  }

private:
  void double3(const char *name, Vec3 v) {
    const double d[3] = {v.x, v.y, v.z};
    api_->setAttribute(name, ValueKind::Double3, d);
  }
  void float3(const char *name, Vec3 v) {
    const float f[3] = {v.x, v.y, v.z};
    api_->setAttribute(name, ValueKind::Float3, f);
  }
  void array(const char *name, ValueKind base, const void *data, std::size_t count) {
    const ArrayRef ref{data, static_cast<std::uint32_t>(count)};
    api_->setAttribute(name, arrayOf(base), &ref);
  }

  testsupport::MemoryOutput out_;
  std::unique_ptr<kelScene_api_file> api_;
};

using Pixel = std::array<int, 3>;

inline Pixel pixel(const kel::vdx::render::Image &image, int x, int y) {
  const std::uint8_t *p = image.at(x, y);
  return {p[0], p[1], p[2]};
}

inline const Pixel kBackground = {kel::vdx::render::kBackground[0],
                                  kel::vdx::render::kBackground[1],
                                  kel::vdx::render::kBackground[2]};

// Small pictures keep the tests quick.
inline kel::vdx::render::Options small(int width = 64, int height = 48) {
  kel::vdx::render::Options options;
  options.width = width;
  options.height = height;
  return options;
}

// Renders scene text; fails the test when it does not read or render.
inline kel::vdx::render::Image render(const std::string &text,
                                      const kel::vdx::render::Options &options = small(),
                                      const std::string &folder = {}) {
  kel::vdx::render::Image image;
  auto document = std::make_shared<const kel::vdx::Node>(testsupport::readBack(text));
  kel::vdx::render::SceneError sceneError;
  const auto scene = kel::vdx::render::buildScene(document, folder, sceneError);
  EXPECT_TRUE(scene) << sceneError.offset << ": " << sceneError.message;
  if (!scene)
    return image;
  kel::vdx::render::Stats stats;
  std::string error;
  EXPECT_TRUE(kel::vdx::render::renderScene(*scene, options, image, stats, error)) << error;
  return image;
}

// The columns of one row that show something other than the background.
inline std::vector<int> litColumns(const kel::vdx::render::Image &image, int y) {
  std::vector<int> columns;
  for (int x = 0; x < image.width; ++x)
    if (pixel(image, x, y) != kBackground)
      columns.push_back(x);
  return columns;
}

} // namespace rendertest

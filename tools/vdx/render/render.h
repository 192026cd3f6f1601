// The preview renderer: ray-traces a Scene (render_scene.h) with Embree on
// every core, from one of its cameras or from a view that frames it.
#pragma once

#include "render_scene.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel::vdx::render {

enum class Shading { Lit, Wireframe, Normals };

// From the scene's camera, or a view that frames the scene's bounds: the six
// axis views are orthographic and look as the host's views of those names
// (front looks along -z with +x to the right), persp looks down at the
// scene from the front, right and above.
enum class View { Camera, Front, Back, Left, Right, Top, Bottom, Persp };

// Pixels where no ray hits anything.
inline constexpr std::uint8_t kBackground[3] = {58, 62, 70};

struct Options {
  int width = 960;
  int height = 540;
  int samples = 1; // per pixel, each with its own shadow rays
  Shading shading = Shading::Lit;
  View view = View::Camera;
  std::optional<std::string> cameraName; // with View::Camera; default: the first camera
  int threads = 0;                       // 0: every core
};

struct Stats {
  std::size_t triangles = 0;
  std::size_t curveSegments = 0;
  double buildSeconds = 0; // vertices placed in world space and the BVH built
  double traceSeconds = 0;
  std::uint64_t rays = 0; // camera and shadow rays
  std::string view;       // what the picture was taken from
  std::vector<std::string> notes;
};

// Renders the scene. Fails (with the reason in `error`) for a camera name the
// scene does not have, a camera with no field of view, or when Embree
// refuses the scene.
bool renderScene(const Scene &scene, const Options &options, Image &image, Stats &stats,
                 std::string &error);

} // namespace kel::vdx::render

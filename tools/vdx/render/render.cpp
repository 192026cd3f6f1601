/*
 * Renders a scene into an RGB image with Embree. renderScene builds a triangle geometry per mesh
 * and a curve geometry per curve set that has segments, commits them, chooses the view and traces
 * the picture in parallel tiles. Tracer::pixel shoots a pixel's samples, shade colours each hit
 * and light sends the shadow rays. Geometry ids tie the parts together: meshes take the first ids
 * and curves follow, so the tracer's lists must grow in the order of attachment. The tracer is
 * only read while tiles run; headlightToo changes between passes.
 */
#include "render.h"

#include <embree3/rtcore.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace kel::vdx::render {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kAmbientWithLights = 0.05f;
constexpr float kAmbientHeadlight = 0.2f;
// Adds up to 1 with kAmbientHeadlight, so a surface that faces the viewer squarely gets full light
// and one seen edge-on still gets 0.2.
constexpr float kHeadlight = 0.8f;
// The mean brightness (0 to 1) of the pixels that show the scene below which
// the view counts as dark.
constexpr double kDarkView = 0.06;
// Side in pixels of the square tiles that the threads take as units of work.
constexpr int kTile = 16;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A small, well-mixed hash: the random numbers of one pixel, sample and
// light, the same in every run.
std::uint32_t hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}
float unit(std::uint32_t x) {
  // Keeps 24 bits, as many as a float holds exactly, so the result lies in [0, 1) and never rounds
  // up to 1. The largest value is 16777215 / 16777216.
  return static_cast<float>(hash(x) >> 8) * (1.0f / 16777216.0f);
}

// The three axes are unit vectors at right angles. Pixel positions from -1 to 1 are scaled by
// halfWidth and halfHeight along right and up.
struct View3 {
  Vec3 eye, forward, right, up;
  bool orthographic = false;
  float halfWidth = 1; // tangent of half the angle, or the half width for orthographic
  float halfHeight = 1;
};

// An orthonormal frame looking along `direction`, `up` as near as it can be.
void frame(View3 &view, Vec3 direction, Vec3 up) {
  view.forward = normalize(direction);
  Vec3 right = cross(view.forward, up);
  // The cross product vanishes when up is parallel to the view direction. The world axis used
  // instead is chosen by forward.y so that it cannot be parallel as well.
  if (length(right) < 1e-6f)
    right = cross(view.forward, std::fabs(view.forward.y) < 0.9f ? Vec3{0, 1, 0} : Vec3{0, 0, -1});
  view.right = normalize(right);
  view.up = cross(view.right, view.forward);
}

View3 framing(const Scene &scene, View which, float aspect, std::string &label) {
  // An empty scene is framed as if it filled the box from -1 to 1, so the view still has a usable
  // size.
  Vec3 low{-1, -1, -1}, high{1, 1, 1};
  if (!scene.bounds.empty()) {
    low = scene.bounds.low;
    high = scene.bounds.high;
  }
  const Vec3 centre = (low + high) * 0.5f;
  float radius = 0.5f * length(high - low);
  // Written as a negation so that a NaN radius is replaced too, as is the zero radius of a scene
  // that is a single point.
  if (!(radius > 0))
    radius = 1;
  View3 view;
  struct Axis {
    View view;
    const char *name;
    Vec3 direction, up;
  };
  static const Axis axes[] = {
      {View::Front, "front", {0, 0, -1}, {0, 1, 0}}, {View::Back, "back", {0, 0, 1}, {0, 1, 0}},
      {View::Left, "left", {1, 0, 0}, {0, 1, 0}},    {View::Right, "right", {-1, 0, 0}, {0, 1, 0}},
      {View::Top, "top", {0, -1, 0}, {0, 0, -1}},    {View::Bottom, "bottom", {0, 1, 0}, {0, 0, 1}},
  };
  for (const Axis &axis : axes) {
    if (axis.view != which)
      continue;
    frame(view, axis.direction, axis.up);
    // Half the box's extent across the picture, along each of its axes.
    const Vec3 half = (high - low) * 0.5f;
    auto across = [&](Vec3 a) {
      return std::fabs(a.x) * half.x + std::fabs(a.y) * half.y + std::fabs(a.z) * half.z;
    };
    // The picture must hold the box both ways, so its height is converted to a width through the
    // aspect. A box 4 wide and 2 high seen from the front at aspect 1.5 gives max(2, 1.5) = 2,
    // then 2.1 with the margin, and a halfHeight of 1.4.
    const float w = std::max(across(view.right), across(view.up) * aspect);
    view.orthographic = true;
    view.halfWidth = std::max(w, 1e-6f) * 1.05f;
    view.halfHeight = view.halfWidth / aspect;
    // The box lies within radius of its centre, so an eye at radius * 2 + 1 stands outside it and
    // no geometry is cut off behind the ray origins.
    view.eye = centre - view.forward * (radius * 2 + 1);
    label = std::string("the ") + axis.name + " view";
    return view;
  }
  frame(view, -normalize(Vec3{0.55f, 0.45f, 0.7f}), {0, 1, 0});
  const float fov = 40.0f * kPi / 180.0f;
  view.halfWidth = std::tan(fov / 2);
  view.halfHeight = view.halfWidth / aspect;
  // A sphere just fits a cone of half angle a from the distance radius / sin(a), and the narrower
  // picture direction decides. At aspect 4:3 the half angle is about 15.3 degrees, which puts the
  // eye about 3.9 radii away, including the 2 percent margin.
  const float narrowest = std::atan(std::min(view.halfWidth, view.halfHeight));
  view.eye = centre - view.forward * (radius / std::sin(narrowest) * 1.02f);
  label = "the persp view";
  return view;
}

// The view of the options: the named or first camera, or a framing view.
bool chooseView(const Scene &scene, const Options &options, View3 &view, Stats &stats,
                std::string &error) {
  const float aspect = static_cast<float>(options.width) / static_cast<float>(options.height);
  if (options.view != View::Camera) {
    view = framing(scene, options.view, aspect, stats.view);
    return true;
  }
  const Camera *camera = nullptr;
  // A requested name that matches nothing is an error that lists the cameras there are. Without a
  // name, a scene that has no camera quietly falls back to the persp view. Among equal names the
  // first camera wins.
  if (options.cameraName) {
    for (const Camera &c : scene.cameras)
      if (c.name == *options.cameraName) {
        camera = &c;
        break;
      }
    if (!camera) {
      error = "the scene has no camera named \"" + *options.cameraName + "\"";
      if (scene.cameras.empty()) {
        error += " (it has no camera)";
      } else {
        error += " (it has";
        for (std::size_t i = 0; i < scene.cameras.size(); ++i)
          error += (i ? ", \"" : " \"") + scene.cameras[i].name + "\"";
        error += ")";
      }
      return false;
    }
  } else if (!scene.cameras.empty()) {
    camera = &scene.cameras.front();
  }
  if (!camera) {
    view = framing(scene, View::Persp, aspect, stats.view);
    return true;
  }
  // Tested before the field of view and the placement, so an animated camera gives a note and a
  // picture instead of an error about values that are not used.
  if (!camera->placed) {
    stats.notes.push_back("camera \"" + camera->name +
                          "\" is animated and has no fixed placement; the persp view is shown");
    view = framing(scene, View::Persp, aspect, stats.view);
    return true;
  }
  // The negated range also rejects NaN. At 180 degrees or more the tangent below would no longer
  // describe a flat picture.
  if (!(camera->fovDegrees > 0 && camera->fovDegrees < 180)) {
    error = "camera \"" + camera->name + "\" has a field of view of " +
            std::to_string(camera->fovDegrees) + " degrees (use --view)";
    return false;
  }
  if (!isFinite(camera->position) || !isFinite(camera->direction) || !isFinite(camera->up) ||
      length(camera->direction) < 0.5f) {
    error = "camera \"" + camera->name + "\" has no usable placement (use --view)";
    return false;
  }
  if (!withinRange(camera->position, kRayRange)) {
    stats.notes.push_back("camera \"" + camera->name +
                          "\" stands farther than 1e18 units from the origin, beyond what the "
                          "picture reaches; the persp view is shown");
    view = framing(scene, View::Persp, aspect, stats.view);
    return true;
  }
  frame(view, camera->direction, camera->up);
  view.eye = camera->position;
  // The field of view spans the picture's width, and dividing by 360 halves the angle while
  // converting it to radians. 90 degrees gives a halfWidth of 1; the height follows from the
  // aspect.
  view.halfWidth = std::tan(camera->fovDegrees * kPi / 360.0f);
  view.halfHeight = view.halfWidth / aspect;
  stats.view = "camera \"" + camera->name + "\"";
  return true;
}

// What the tracer needs of each mesh, in world space.
struct MeshShading {
  const Mesh *mesh = nullptr;
  // The buffer belongs to the Embree geometry, which the scene keeps alive, so this pointer is
  // valid only until the Device is destroyed.
  const float *world = nullptr; // Embree's vertex buffer: x, y, z per vertex
  Affine normalMap;
  Affine toObject;
};

struct Tracer {
  const Scene &scene;
  const Options &options;
  // Borrowed from Device, which releases it.
  RTCScene rtc;
  View3 view;
  std::vector<MeshShading> meshes;
  std::vector<const Curves *> curves; // geometry ids after the meshes'
  float epsilon = 1e-4f;
  // The headlight shines beside the scene's lights (when they leave the
  // view dark).
  bool headlightToo = false;

  // Returns the diffuse colour when the material has no texture, or when a mesh without uvs has a
  // material that is not flat. The weights u and v are Embree's hit coordinates, and position is
  // in world space.
  Vec3 albedo(const MeshShading &m, unsigned prim, float u, float v, Vec3 position) const {
    const Material &material = scene.materials[static_cast<std::size_t>(m.mesh->material)];
    if (material.texture < 0)
      return material.diffuse;
    float tu = 0, tv = 0;
    // A flat texture is projected instead of using stored uvs: the world position goes back to
    // object space and then into the texture's plane, whose origin is the image centre. A point at
    // (0.25, 0.25) there gives tu 0.75 and tv 0.25.
    if (material.flat) {
      const Vec3 p = material.objectToUv.point(m.toObject.point(position));
      tu = p.x + 0.5f;
      tv = 0.5f - p.y;
    } else if (!m.mesh->uvs.empty()) {
      const float w[3] = {1 - u - v, u, v};
      for (int k = 0; k < 3; ++k) {
        // Uvs have an index list of their own, so a vertex can carry different uvs in neighbouring
        // triangles. Embree's u and v weigh the second and third corners, and the first gets the
        // rest.
        const auto i = static_cast<std::size_t>(m.mesh->trianglesUv.at(3 * prim + k));
        tu += w[k] * m.mesh->uvs.at(2 * i);
        tv += w[k] * m.mesh->uvs.at(2 * i + 1);
      }
    } else {
      return material.diffuse;
    }
    tu = tu * material.scaleU + material.shiftU;
    tv = tv * material.scaleV + material.shiftV;
    // Subtracting the floor also wraps negative values: 1.25 becomes 0.25 and -0.25 becomes 0.75.
    // Without wrapping, the clamp below stretches the border texels outwards.
    if (material.wrap) {
      tu -= std::floor(tu);
      tv -= std::floor(tv);
    }
    tu = unitClamp(tu);
    tv = unitClamp(tv);
    const Texture &texture = scene.textures[static_cast<std::size_t>(material.texture)];
    // Nearest texel; v runs down the image as in the host.
    const int x =
        std::clamp(static_cast<int>(tu * static_cast<float>(texture.width)), 0, texture.width - 1);
    // A coordinate of exactly 1 would land one row past the end, so it is clamped to the last row.
    // With height 4, tv 0.6 picks row 2 and tv 1 picks row 3.
    const int y = std::clamp(static_cast<int>(tv * static_cast<float>(texture.height)), 0,
                             texture.height - 1);
    const std::uint8_t *t =
        texture.rgb.data() + (static_cast<std::size_t>(y) * texture.width + x) * 3;
    return Vec3{static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2])} *
           (1.0f / 255.0f);
  }

  // Also true for a ray beyond the picture's reach or of no finite place (a
  // surface or light of coordinates beyond single precision): such a ray
  // brings no light.
  bool occluded(Vec3 from, Vec3 direction, float distance) const {
    // The distance test is negated so that NaN fails it as well.
    if (!withinRange(from, kRayRange) || !withinRange(direction, kRayRange) ||
        !(distance >= 0 && distance <= kRayRange))
      return true;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRay ray{};
    ray.org_x = from.x;
    ray.org_y = from.y;
    ray.org_z = from.z;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.tnear = 0;
    ray.tfar = distance;
    ray.mask = 0xFFFFFFFF;
    rtcOccluded1(rtc, &context, &ray);
    // Embree reports an occlusion by setting tfar to minus infinity, and leaves it unchanged when
    // the way is free.
    return ray.tfar < 0;
  }

  // The light reaching a surface point with the shading normal n.
  Vec3 light(Vec3 p, Vec3 ng, Vec3 n, Vec3 toViewer, std::uint32_t sampleKey,
             std::uint64_t &rays) const {
    const float head = kAmbientHeadlight + kHeadlight * std::fabs(dot(n, toViewer));
    if (scene.lights.empty())
      return {head, head, head};
    // The headlight, when it is on beside the scene's lights, stands for
    // their ambient term.
    const float base = headlightToo ? head : kAmbientWithLights;
    Vec3 sum{base, base, base};
    // Shadow rays start slightly off the surface, on the viewer's side, because rounding in p
    // could otherwise make the surface shadow itself.
    const Vec3 origin = p + ng * epsilon;
    for (std::size_t i = 0; i < scene.lights.size(); ++i) {
      const Light &l = scene.lights[i];
      Vec3 at = l.position;
      if (l.area) {
        // The key mixes the sample with the light's index, so each light draws its own random
        // point and the same picture comes out whichever thread traces it.
        const std::uint32_t s =
            sampleKey * 0x9E3779B9U + static_cast<std::uint32_t>(i) * 0x85EBCA6BU;
        // Picks a triangle in proportion to its area. With cumulative areas {1, 4}, a pick of 0.8
        // finds the first triangle and a pick of 2 the second, which is therefore chosen three
        // times as often.
        const float pick = unit(s) * l.cumulativeArea.back();
        const auto t = static_cast<std::size_t>(
            std::lower_bound(l.cumulativeArea.begin(), l.cumulativeArea.end(), pick) -
            l.cumulativeArea.begin());
        float a = unit(s + 1), b = unit(s + 2);
        // Folds the outer half of the unit square back into the triangle, keeping the points
        // evenly spread: (0.9, 0.8) becomes (0.1, 0.2).
        if (a + b > 1) {
          a = 1 - a;
          b = 1 - b;
        }
        const Vec3 *c = &l.triangles[3 * std::min(t, l.cumulativeArea.size() - 1)];
        at = c[0] + (c[1] - c[0]) * a + (c[2] - c[0]) * b;
      }
      Vec3 d = at - origin;
      const float distance = length(d);
      // Skips a light sitting exactly at the origin point, or at a NaN distance, before the
      // division below.
      if (!(distance > 0))
        continue;
      d = d * (1.0f / distance);
      const float cosine = dot(n, d);
      // Both normals must face the light. An interpolated normal can lean towards a light that is
      // really behind the triangle, which would let light leak through.
      if (cosine <= 0 || dot(ng, d) <= 0)
        continue;
      ++rays;
      // The ray stops just short of the light, so geometry at the sampled point itself does not
      // count as a blocker.
      if (occluded(origin, d, distance * (1 - 1e-4f)))
        continue;
      // Light does not fall off with distance; only its colour and the cosine count.
      sum = sum + l.color * cosine;
    }
    return sum;
  }

  Vec3 shade(const RTCRayHit &hit, Vec3 direction, std::uint32_t sampleKey,
             std::uint64_t &rays) const {
    const Vec3 p{hit.ray.org_x + hit.ray.tfar * direction.x,
                 hit.ray.org_y + hit.ray.tfar * direction.y,
                 hit.ray.org_z + hit.ray.tfar * direction.z};
    Vec3 ng = normalize(Vec3{hit.hit.Ng_x, hit.hit.Ng_y, hit.hit.Ng_z});
    // The geometric normal is turned against the ray, so both sides of a surface are shaded alike.
    if (dot(ng, direction) > 0)
      ng = -ng;
    Vec3 n = ng;
    Vec3 albedoColor{0.65f, 0.65f, 0.65f};
    const unsigned id = hit.hit.geomID;
    const float u = hit.hit.u, v = hit.hit.v;
    bool edge = false;
    // Ids below the mesh count index meshes directly; the remainder after subtracting that count
    // indexes curves. Curves keep the grey default normal handling: the geometric normal alone.
    if (id < meshes.size()) {
      const MeshShading &m = meshes[id];
      const unsigned prim = hit.hit.primID;
      if (!m.mesh->normals.empty()) {
        const float w[3] = {1 - u - v, u, v};
        Vec3 sum;
        for (int k = 0; k < 3; ++k) {
          // Normals are indexed either by the vertex indices or by a list of their own, as the
          // mesh says.
          const auto i = static_cast<std::size_t>(m.mesh->normalsPerVertex
                                                      ? m.mesh->triangles.at(3 * prim + k)
                                                      : m.mesh->trianglesNorm.at(3 * prim + k));
          sum = sum + Vec3{m.mesh->normals.at(3 * i), m.mesh->normals.at(3 * i + 1),
                           m.mesh->normals.at(3 * i + 2)} *
                          w[k];
        }
        const Vec3 shading = normalize(m.normalMap.vector(sum));
        // A normalized vector has length 1, so the test drops sums that cancelled out or became
        // NaN, and the geometric normal stays. Otherwise the normal is flipped onto the viewer's
        // side.
        if (length(shading) > 0.5f)
          n = dot(shading, ng) < 0 ? -shading : shading;
      }
      albedoColor = albedo(m, prim, u, v, p);
      if (options.shading == Shading::Wireframe) {
        Vec3 c[3];
        for (int k = 0; k < 3; ++k) {
          const auto i = static_cast<std::size_t>(m.mesh->triangles.at(3 * prim + k));
          c[k] = {m.world[3 * i], m.world[3 * i + 1], m.world[3 * i + 2]};
        }
        // The width of one pixel at the hit. In perspective it grows with the distance: tfar 10,
        // halfWidth 0.5 and 1000 pixels give 0.01. This relies on the ray direction having unit
        // length.
        const float footprint = (view.orthographic ? 1.0f : hit.ray.tfar) * 2 * view.halfWidth /
                                static_cast<float>(options.width);
        for (int k = 0; k < 3; ++k) {
          const Vec3 a = c[k], b = c[(k + 1) % 3];
          const float len = length(b - a);
          // The cross product over the edge's length is the distance from p to the line through
          // that edge. Comparing it with a share of the pixel width keeps lines equally thin near
          // and far, and the length test skips collapsed edges.
          if (len > 0 && length(cross(p - a, b - a)) / len < 0.8f * footprint)
            edge = true;
        }
      }
    } else if (id - meshes.size() < curves.size()) {
      albedoColor =
          scene.materials[static_cast<std::size_t>(curves[id - meshes.size()]->material)].diffuse;
    }
    switch (options.shading) {
    case Shading::Normals:
      // Maps components from [-1, 1] to [0, 1], so a normal of (0, 0, 1) becomes (0.5, 0.5, 1).
      return (n + Vec3{1, 1, 1}) * 0.5f;
    case Shading::Wireframe: {
      if (edge)
        return {0.08f, 0.09f, 0.12f};
      const float l = 0.35f + 0.55f * std::fabs(dot(n, -direction));
      return {l, l, l};
    }
    case Shading::Lit:
      break;
    }
    return albedoColor * light(p, ng, n, -direction, sampleKey, rays);
  }

  // Writes the pixel's colour; returns its brightness (0 to 1), or -1 where
  // no ray hit anything.
  float pixel(int x, int y, std::uint8_t *out, std::uint64_t &rays) const {
    const int samples = std::max(1, options.samples);
    const int grid = static_cast<int>(std::sqrt(static_cast<float>(samples)));
    // Square sample counts are spread over a grid. 4 samples use 2 x 2 cells, and sample 3 falls
    // in the last one, with sx and sy from 0.5 up to 1; 5 samples are placed purely at random.
    const bool stratified = grid * grid == samples;
    Vec3 sum;
    bool anyHit = false;
    const std::uint32_t pixelKey =
        static_cast<std::uint32_t>(y) * 0x1000193U + static_cast<std::uint32_t>(x) * 0x27D4EB2DU;
    for (int s = 0; s < samples; ++s) {
      const std::uint32_t sampleKey = hash(pixelKey + static_cast<std::uint32_t>(s) * 0x632BE5ABU);
      float sx = 0.5f, sy = 0.5f;
      // A single sample stays at the pixel's centre, which keeps the picture free of jitter.
      if (samples > 1) {
        sx = unit(sampleKey);
        sy = unit(sampleKey + 7);
        if (stratified) {
          sx = (static_cast<float>(s % grid) + sx) / static_cast<float>(grid);
          sy = (static_cast<float>(s / grid) + sy) / static_cast<float>(grid);
        }
      }
      const float nx = (static_cast<float>(x) + sx) / static_cast<float>(options.width) * 2 - 1;
      // Rows run down the image while the view's up axis points up, hence the flipped sign.
      const float ny = 1 - (static_cast<float>(y) + sy) / static_cast<float>(options.height) * 2;
      Vec3 origin = view.eye, direction;
      if (view.orthographic) {
        origin = view.eye + view.right * (nx * view.halfWidth) + view.up * (ny * view.halfHeight);
        direction = view.forward;
      } else {
        direction = normalize(view.forward + view.right * (nx * view.halfWidth) +
                              view.up * (ny * view.halfHeight));
      }
      // Such a ray is not handed to Embree; the sample counts as background and is left out of the
      // ray count.
      if (!withinRange(origin, kRayRange) || !withinRange(direction, kRayRange)) {
        sum = sum + Vec3{kBackground[0], kBackground[1], kBackground[2]} * (1.0f / 255.0f);
        continue;
      }
      RTCIntersectContext context;
      rtcInitIntersectContext(&context);
      RTCRayHit hit{};
      hit.ray.org_x = origin.x;
      hit.ray.org_y = origin.y;
      hit.ray.org_z = origin.z;
      hit.ray.dir_x = direction.x;
      hit.ray.dir_y = direction.y;
      hit.ray.dir_z = direction.z;
      hit.ray.tnear = 0;
      hit.ray.tfar = std::numeric_limits<float>::infinity();
      hit.ray.mask = 0xFFFFFFFF;
      hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(rtc, &context, &hit);
      ++rays;
      if (hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        sum = sum + Vec3{kBackground[0], kBackground[1], kBackground[2]} * (1.0f / 255.0f);
        continue;
      }
      anyHit = true;
      const Vec3 c = shade(hit, direction, sampleKey, rays);
      // Clamped per sample, before averaging, so one very bright sample cannot wash out an edge.
      // It also keeps the mean within 1, so the bytes below cannot overflow.
      sum = sum + Vec3{unitClamp(c.x), unitClamp(c.y), unitClamp(c.z)};
    }
    if (!anyHit) {
      // Writes the background bytes directly, without a round trip through floats. A pixel with
      // even one hit goes on to be averaged with its background samples.
      out[0] = kBackground[0];
      out[1] = kBackground[1];
      out[2] = kBackground[2];
      return -1;
    }
    sum = sum * (1.0f / static_cast<float>(samples));
    out[0] = static_cast<std::uint8_t>(std::lround(sum.x * 255));
    out[1] = static_cast<std::uint8_t>(std::lround(sum.y * 255));
    out[2] = static_cast<std::uint8_t>(std::lround(sum.z * 255));
    return 0.2126f * sum.x + 0.7152f * sum.y + 0.0722f * sum.z;
  }
};

// Owns the Embree handles and frees them on every return of renderScene, the scene before the
// device it was made from. It also receives the error messages, so its address must stay put while
// the device exists.
struct Device {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  std::string error;
  ~Device() {
    if (scene)
      rtcReleaseScene(scene);
    if (device)
      rtcReleaseDevice(device);
  }
};

void onError(void *user, RTCError, const char *message) {
  auto *device = static_cast<Device *>(user);
  // Keeps the first message, since later ones often only follow from it.
  if (device->error.empty())
    device->error = message ? message : "unknown error";
}

// The world positions of a mesh's vertices, written straight into a buffer.
void place(const Affine &toWorld, const ArrayView<float> &vertices, float *out) {
  const std::size_t n = vertices.size / 3;
  // Each index writes its own three floats, so the ranges need no locking. The grain of 32768
  // vertices keeps small meshes from being split into tiny tasks.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 15),
                    [&](const tbb::blocked_range<std::size_t> &range) {
                      for (std::size_t i = range.begin(); i < range.end(); ++i) {
                        const Vec3 p = toWorld.point(
                            {vertices.at(3 * i), vertices.at(3 * i + 1), vertices.at(3 * i + 2)});
                        out[3 * i] = p.x;
                        out[3 * i + 1] = p.y;
                        out[3 * i + 2] = p.z;
                      }
                    });
}

float scaleOf(const Affine &a) {
  // The determinant is the volume factor, so its cube root is the mean scale: factors 1, 1 and 8
  // give 2. The absolute value keeps radii positive under a mirroring transform.
  return narrow(std::cbrt(std::fabs(a.determinant())));
}

} // namespace

bool renderScene(const Scene &scene, const Options &options, Image &image, Stats &stats,
                 std::string &error) {
  if (options.width <= 0 || options.height <= 0) {
    error = "the picture needs a size above 0";
    return false;
  }
  std::unique_ptr<tbb::global_control> limit;
  // Limits TBB for as long as this function runs; the same number goes to Embree through its
  // configuration string.
  if (options.threads > 0)
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  static_cast<std::size_t>(options.threads));
  Device device;
  const std::string config =
      options.threads > 0 ? "threads=" + std::to_string(options.threads) : std::string();
  device.device = rtcNewDevice(config.empty() ? nullptr : config.c_str());
  if (!device.device) {
    // Without a device there is no error callback, so the code is fetched with a null device,
    // where Embree keeps creation failures.
    error = "Embree: cannot make a device (" + std::to_string(rtcGetDeviceError(nullptr)) + ")";
    return false;
  }
  rtcSetDeviceErrorFunction(device.device, onError, &device);

  const auto buildStart = std::chrono::steady_clock::now();
  device.scene = rtcNewScene(device.device);
  // A preview traces few rays per triangle: the quick builder pays. The
  // robust mode lets no ray slip between two triangles that share an edge.
  // The compact layout leaves the triangles' corners in the vertex buffer
  // instead of copying them into the structure's leaves: the build writes
  // far less new memory (175 MB less at 8 million triangles) and takes a
  // fraction of the time; tracing a preview's few rays barely notices.
  rtcSetSceneBuildQuality(device.scene, RTC_BUILD_QUALITY_LOW);
  rtcSetSceneFlags(device.scene, RTC_SCENE_FLAG_ROBUST | RTC_SCENE_FLAG_COMPACT);
  Tracer tracer{scene, options, device.scene, {}, {}, {}, 1e-4f};
  const float sceneSize =
      scene.bounds.empty() ? 1.0f : length(scene.bounds.high - scene.bounds.low);
  // Grows with the scene because float rounding does: a diagonal of 100 units gives 0.001.
  tracer.epsilon = std::max(1e-5f, 1e-5f * sceneSize);
  unsigned id = 0;
  for (const Mesh &mesh : scene.meshes) {
    RTCGeometry geometry = rtcNewGeometry(device.device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetGeometryBuildQuality(geometry, RTC_BUILD_QUALITY_LOW);
    auto *world = static_cast<float *>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertexCount()));
    // The indices are checked to lie within the vertices, so Embree reads
    // them where they are, as unsigned integers.
    const std::int32_t *indices = mesh.triangles.data;
    // A shared buffer is read in place and not copied, so the scene's index data must outlive the
    // Embree scene.
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, indices, 0, 12,
                               mesh.triangleCount());
    if (!world) {
      rtcReleaseGeometry(geometry);
      error = "Embree: " + (device.error.empty() ? std::string("out of memory") : device.error);
      return false;
    }
    place(mesh.toWorld, mesh.vertices, world);
    rtcCommitGeometry(geometry);
    // The id must equal the mesh's position in tracer.meshes. Attaching takes a reference, so the
    // local one is released right after.
    rtcAttachGeometryByID(device.scene, geometry, id++);
    rtcReleaseGeometry(geometry);
    tracer.meshes.push_back({&mesh, world, mesh.toWorld.normalMap(), mesh.toWorld.inverse()});
    stats.triangles += mesh.triangleCount();
  }
  for (const Curves &curves : scene.curves) {
    // Each curve of n points gives n - 1 segments, so counts {3, 1, 2} mean 6 vertices and 3
    // segments.
    std::size_t vertices = 0, segments = 0;
    for (const std::int32_t n : curves.vertexCounts) {
      vertices += static_cast<std::size_t>(n);
      segments += n > 1 ? static_cast<std::size_t>(n - 1) : 0;
    }
    // Skipped before an id is used and before the list grows, so ids and tracer.curves stay in
    // step.
    if (segments == 0)
      continue;
    RTCGeometry geometry = rtcNewGeometry(device.device, RTC_GEOMETRY_TYPE_ROUND_LINEAR_CURVE);
    auto *points = static_cast<float *>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                                RTC_FORMAT_FLOAT4, 16, vertices));
    auto *starts = static_cast<std::uint32_t *>(
        rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT, 4, segments));
    if (!points || !starts) {
      rtcReleaseGeometry(geometry);
      error = "Embree: " + (device.error.empty() ? std::string("out of memory") : device.error);
      return false;
    }
    const float scale = scaleOf(curves.toWorld);
    for (std::size_t i = 0; i < vertices; ++i) {
      const Vec3 p = curves.toWorld.point(
          {curves.points.at(3 * i), curves.points.at(3 * i + 1), curves.points.at(3 * i + 2)});
      points[4 * i] = p.x;
      points[4 * i + 1] = p.y;
      points[4 * i + 2] = p.z;
      // The fourth component is the radius, scaled by the transform's mean scale; negative radii
      // become 0.
      points[4 * i + 3] = std::max(curves.radii[i] * scale, 0.0f);
    }
    std::size_t first = 0, segment = 0;
    for (const std::int32_t n : curves.vertexCounts) {
      // A segment is named by its first vertex and runs to the next one. The last point of a curve
      // starts none, which keeps separate curves apart: counts {3, 1, 2} give starts 0, 1 and 4.
      for (std::int32_t j = 0; j + 1 < n; ++j)
        starts[segment++] = static_cast<std::uint32_t>(first + static_cast<std::size_t>(j));
      first += static_cast<std::size_t>(n);
    }
    rtcCommitGeometry(geometry);
    rtcAttachGeometryByID(device.scene, geometry, id++);
    rtcReleaseGeometry(geometry);
    stats.curveSegments += segments;
    tracer.curves.push_back(&curves);
  }
  // Builds the structure over all attached geometries, so it has to follow the last attachment and
  // precede the first ray.
  rtcCommitScene(device.scene);
  stats.buildSeconds = secondsSince(buildStart);
  // Most Embree calls above return nothing; their failures arrive through onError and are checked
  // here together.
  if (!device.error.empty()) {
    error = "Embree: " + device.error;
    return false;
  }

  if (!chooseView(scene, options, tracer.view, stats, error))
    return false;

  const auto traceStart = std::chrono::steady_clock::now();
  image.width = options.width;
  image.height = options.height;
  image.rgb.assign(static_cast<std::size_t>(options.width) * options.height * 3, 0);
  // Rounded up so that a partial tile covers the rest: a width of 40 gives 3 tiles, the last one 8
  // pixels wide.
  const int tilesX = (options.width + kTile - 1) / kTile;
  const int tilesY = (options.height + kTile - 1) / kTile;
  std::atomic<std::uint64_t> rays{0};
  // Traces every pixel; the mean brightness of those that show the scene.
  auto trace = [&] {
    std::atomic<std::uint64_t> hits{0};
    std::atomic<double> brightness{0};
    tbb::parallel_for(
        tbb::blocked_range<int>(0, tilesX * tilesY), [&](const tbb::blocked_range<int> &range) {
          std::uint64_t local = 0, localHits = 0;
          double localBrightness = 0;
          for (int tile = range.begin(); tile < range.end(); ++tile) {
            const int x0 = (tile % tilesX) * kTile, y0 = (tile / tilesX) * kTile;
            for (int y = y0; y < std::min(y0 + kTile, options.height); ++y)
              for (int x = x0; x < std::min(x0 + kTile, options.width); ++x) {
                // Every pixel belongs to one tile, so threads write separate bytes of the image.
                // Counts are gathered per range and merged once to keep contention low.
                const float b = tracer.pixel(
                    x, y, image.rgb.data() + (static_cast<std::size_t>(y) * options.width + x) * 3,
                    local);
                if (b >= 0) {
                  ++localHits;
                  localBrightness += b;
                }
              }
          }
          rays += local;
          hits += localHits;
          double seen = brightness.load();
          // A failed exchange loads the current total into seen, so the next try adds to that and
          // no thread's share is lost.
          while (!brightness.compare_exchange_weak(seen, seen + localBrightness)) {
          }
        });
    // A view that shows nothing returns 1, so it does not count as dark and causes no second pass.
    return hits > 0 ? brightness.load() / static_cast<double>(hits) : 1.0;
  };
  const double brightness = trace();
  // Lights placed for another view, or too weak for it, leave the picture
  // dark: it is taken again with the headlight on beside them.
  if (!scene.lights.empty() && options.shading == Shading::Lit && brightness < kDarkView) {
    // Set while no tile is running. The second pass overwrites every pixel, and its rays add to
    // the same count.
    tracer.headlightToo = true;
    trace();
    stats.notes.push_back("the scene's lights leave the view dark; the headlight is on beside "
                          "them");
  }
  stats.traceSeconds = secondsSince(traceStart);
  stats.rays = rays;
  return true;
}

} // namespace kel::vdx::render

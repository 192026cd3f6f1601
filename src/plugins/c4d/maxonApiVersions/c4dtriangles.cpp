// Mesh extraction (one scene object per material part, welded vertices,
// per-corner normals and texture coordinates), lights as emissive octahedra
// and hair objects as curve sets. The part's arrays are filled by the mesh
// fill (c4dmeshfill); this file reads the host and sends them.
#include "c4dtriangles.h"

#include "c4dcontext.h"
#include "c4dmaterials.h"
#include "c4dmeshfill.h"
#include "host_ids.h"
#include "hostmath.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace hostapi;

namespace {

constexpr std::int32_t kSelectionLimit = 2147483647;

const char *displayName(const char *name) {
  return name && *name ? name : "object";
}

// "object \"NAME\": ", the start of a mesh's warnings.
std::string objectLabel(const char *name) {
  return std::string("object \"") + displayName(name) + "\": ";
}

// Float to int, truncated toward zero, saturating at the int range (NaN
// gives 0).
std::int32_t truncateToInt(float value) {
  if (!(value == value))
    return 0;
  if (value >= 2147483648.0f)
    return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f)
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// The way of one big part through its piece of the progress range, shown on
// the host's status bar: each array's fill and then its sending, in
// proportion to the array's bytes. A value is shown only when it is at least
// 1/64 of the part past the last one shown.
class PartProgress {
public:
  PartProgress(ExporterState &exporter, double from, double to)
      : exporter_(exporter), from_(from), to_(to) {}
  void at(double fraction) {
    if (fraction - shown_ < 1.0 / 64 - 1e-9)
      return;
    shown_ = fraction;
    exporter_.reportStatusWithin(static_cast<float>(from_ + (to_ - from_) * fraction));
  }

private:
  ExporterState &exporter_;
  double from_, to_;
  double shown_ = 0;
};

// Where an object's progress stands: the start of its range and the part of
// it the mesh accounts for (0: no reports).
struct MeshProgress {
  double entry = 0;
  double share = 0;
};

// The mesh translator's buffers, made with the first mesh of an export.
MeshBuffers &meshBuffers(ExporterState &exporter) {
  if (!exporter.meshBuffers)
    exporter.meshBuffers = std::make_unique<MeshBuffers>();
  return *exporter.meshBuffers;
}

// Fills and sends the arrays of one part, one after the other in the
// scene's order, each filled right before it is sent. `progress`, when
// given, moves through the part: each array's fill and its sending count
// its bytes.
void sendPart(kelScene_api &api, const MeshSource &mesh, const PartShape &shape, PartFill &fill,
              PartProgress *progress) {
  const double cornerCount = static_cast<double>(shape.cornerCount());
  const double indexCount = static_cast<double>(shape.indexCount());
  const double vertexBytes = 12.0 * std::min<double>(mesh.pointCount, cornerCount);
  const bool normals = shape.normals != NormalSource::None;
  // Every array is filled and sent, the corner indices once for the normals
  // and once for the texture coordinates; the host's normal array is only
  // sent. The vertices count as many as they can be.
  const double total = 2 * vertexBytes +
                       (normals ? 12.0 * cornerCount * (shape.ownNormals() ? 2 : 1) : 0) +
                       2 * 4.0 * indexCount * (normals + shape.uvs) +
                       (shape.uvs ? 2 * 8.0 * cornerCount : 0) + 2 * 4.0 * indexCount;
  double done = 0;
  // The progress of one array's fill of `bytes`.
  auto filling = [&](double bytes) {
    PartFill::Progress each;
    if (progress)
      each = [&, bytes](double fraction) { progress->at((done + bytes * fraction) / total); };
    return each;
  };
  auto advance = [&](double bytes) {
    done += bytes;
    if (progress)
      progress->at(done / total);
  };
  auto put = [&](const char *name, ValueKind kind, const void *data, std::size_t count,
                 double bytes) {
    sceneattr::setArray(api, name, kind, data, count);
    advance(bytes);
  };

  const float *vertices = fill.vertices(filling(vertexBytes));
  advance(vertexBytes);
  put("vertices", ValueKind::Float3, vertices, static_cast<std::size_t>(fill.vertexCount()),
      vertexBytes);
  const std::int32_t *cornerIndices = nullptr;
  if (normals) {
    const void *data = mesh.cornerNormals;
    if (shape.ownNormals()) {
      data = fill.normals(filling(12.0 * cornerCount));
      advance(12.0 * cornerCount);
    }
    put("normals", ValueKind::Float3, data, shape.cornerCount(), 12.0 * cornerCount);
    cornerIndices = fill.cornerIndices(filling(4.0 * indexCount));
    advance(4.0 * indexCount);
    // The normal indices of the corners are the UV indices.
    put("triangles_norm", ValueKind::Int, cornerIndices, shape.indexCount(), 4.0 * indexCount);
  }
  if (shape.uvs) {
    const float *uvs = fill.uvs(filling(8.0 * cornerCount));
    advance(8.0 * cornerCount);
    put("uv_tex", ValueKind::Float, uvs, 2 * shape.cornerCount(), 8.0 * cornerCount);
    // The texture coordinates took the corner indices' place.
    cornerIndices = fill.cornerIndices(filling(4.0 * indexCount));
    advance(4.0 * indexCount);
    put("triangles_uv", ValueKind::Int, cornerIndices, shape.indexCount(), 4.0 * indexCount);
  }
  const std::int32_t *triangles = fill.triangles(filling(4.0 * indexCount));
  advance(4.0 * indexCount);
  put("triangles", ValueKind::Int, triangles, shape.indexCount(), 4.0 * indexCount);
}

// Emits one part: every polygon in [first, last] that is a candidate (all of
// them when `candidates` is null) and not yet assigned, in ascending order.
void exportMeshPart(ExporterState &exporter, const MeshSource &mesh,
                    const MaterialDescription &description, std::int32_t first, std::int32_t last,
                    const std::uint8_t *candidates, Assignment &assignment,
                    const MeshProgress &meshProgress) {
  const PartShape shape = shapePart(mesh, first, last, candidates, assignment);
  if (shape.corners == 0)
    return;
  if (shape.corners > std::numeric_limits<std::int32_t>::max() ||
      3 * shape.triangles > std::numeric_limits<std::uint32_t>::max()) {
    exporter.reportWarning("mesh-part-too-large",
                           objectLabel(mesh.name) +
                               "a part has too many polygons for one scene object; left out",
                           displayName(mesh.name));
    return;
  }
  // A big part's piece of the object's progress: the part's polygons after
  // those emitted before it.
  std::unique_ptr<PartProgress> progress;
  if (meshProgress.share > 0 && shape.polygons >= kPartProgressPolygons) {
    const double perPolygon = meshProgress.share / static_cast<double>(mesh.polygonCount);
    const double from = meshProgress.entry + perPolygon * static_cast<double>(assignment.count);
    progress = std::make_unique<PartProgress>(
        exporter, from, from + perPolygon * static_cast<double>(shape.polygons));
  }

  PartFill fill(mesh, shape, meshBuffers(exporter), assignment);
  kelScene_api *api = exporter.sceneApi();
  if (!api) {
    // Nothing to send: the polygons are only taken.
    fill.vertices({});
    fill.triangles({});
    return;
  }
  api->beginObject(displayName(mesh.name), 1);
  api->beginGeometry("triangles");
  sendPart(*api, mesh, shape, fill, progress.get());
  api->endGeometry();
  emitMaterial(exporter, description);
  api->endObject();
  ++exporter.report.meshes;
  exporter.report.triangles += shape.triangles;
}

// Checks what the host hands over for one polygon object before anything is
// indexed with it. False (with a warning) when the mesh cannot be exported.
bool checkMesh(ExporterState &exporter, MeshSource &mesh, const Tag *uvwTag,
               const std::unique_ptr<CornerNormals> &cornerNormals) {
  const auto label = [&mesh] { return objectLabel(mesh.name); };
  if (mesh.polygonCount < 0) {
    exporter.reportWarning("mesh-bad-polygon-count",
                           label() + "negative polygon count; its mesh is left out",
                           displayName(mesh.name));
    return false;
  }
  if (mesh.polygonCount == 0)
    return false;
  if (!mesh.polygons || mesh.pointCount < 0 || (!mesh.points && mesh.pointCount > 0)) {
    exporter.reportWarning("mesh-data-missing",
                           label() + "polygon or point data missing; its mesh is left out",
                           displayName(mesh.name));
    return false;
  } // One branch-free pass over all corners (compared as unsigned, so that
  // negative indices count as too large), which also counts the quadrangles;
  // the offending polygon is looked for only when there is one.
  const std::uint32_t limit = static_cast<std::uint32_t>(mesh.pointCount);
  auto outside = [limit](const Polygon &p) {
    return (static_cast<std::uint32_t>(p.a) >= limit) | (static_cast<std::uint32_t>(p.b) >= limit) |
           (static_cast<std::uint32_t>(p.c) >= limit) | (static_cast<std::uint32_t>(p.d) >= limit);
  };
  bool bad = false;
  std::int64_t quads = 0;
  for (std::int32_t i = 0; i < mesh.polygonCount; ++i) {
    const Polygon &p = mesh.polygons[i];
    bad |= outside(p);
    quads += p.c != p.d;
  }
  if (bad) {
    for (std::int32_t i = 0; i < mesh.polygonCount; ++i) {
      const Polygon &p = mesh.polygons[i];
      if (!outside(p))
        continue;
      for (std::int32_t corner : {p.a, p.b, p.c, p.d}) {
        if (static_cast<std::uint32_t>(corner) >= limit) {
          exporter.reportWarning("mesh-point-out-of-range",
                                 label() + "polygon " + std::to_string(i) + " refers to point " +
                                     std::to_string(corner) + ", but the object has " +
                                     std::to_string(mesh.pointCount) +
                                     " points; its mesh is left out",
                                 displayName(mesh.name));
          return false;
        }
      }
    }
  }
  mesh.quadCount = quads;
  if (cornerNormals) {
    if (cornerNormals->data() && cornerNormals->count() / 4 >= mesh.polygonCount) {
      mesh.cornerNormals = cornerNormals->data();
    } else {
      exporter.reportWarning("normals-incomplete",
                             label() + "the host's normals do not cover every polygon corner; "
                                       "the mesh is written without normals",
                             displayName(mesh.name));
    }
  }
  if (uvwTag) {
    mesh.uvwCount = uvwTag->uvwCount();
    mesh.uvw = [uvwTag](std::int32_t first, std::int32_t count, UVWCorners *out) {
      uvwTag->getUVWs(first, count, out);
    };
    if (mesh.uvwCount < mesh.polygonCount)
      exporter.reportWarning("uvw-incomplete",
                             label() + "the UVW tag covers " +
                                 std::to_string(std::max<std::int32_t>(mesh.uvwCount, 0)) + " of " +
                                 std::to_string(mesh.polygonCount) +
                                 " polygons; the others get the coordinates (0, 0)",
                             displayName(mesh.name));
  }
  return true;
}

// One coordinate of the eight corners of the box [low, high] placed by a
// matrix whose row for it is off, a, b, c, taken into [min, max] (set by the
// first corner when the extent is not yet present).
inline void axisExtent(double off, double a, double b, double c, const Vector &low,
                       const Vector &high, bool present, double &min, double &max) {
  const double x0 = low.x * a, x1 = high.x * a;
  const double y0 = low.y * b, y1 = high.y * b;
  const double z0 = low.z * c, z1 = high.z * c;
  // A rounded sum never shrinks as one of its terms grows, so the smallest
  // and the largest corner are the sums of the smaller and of the larger
  // terms: the values the pass below finds, when no term is infinite or NaN.
  // Only a zero's sign depends on the corners' order (the pass keeps the
  // first corner of the value), so a zero is taken from that corner.
  if (std::isfinite(off + x0 + x1 + y0 + y1 + z0 + z1)) {
    const auto corner = [&](int i) {
      return off + (i & 1 ? x1 : x0) + (i & 2 ? y1 : y0) + (i & 4 ? z1 : z0);
    };
    const auto firstZero = [&corner] {
      for (int i = 0; i < 8; ++i)
        if (const double value = corner(i); value == 0)
          return value;
      return 0.0;
    };
    double lo = off + std::min(x0, x1) + std::min(y0, y1) + std::min(z0, z1);
    double hi = off + std::max(x0, x1) + std::max(y0, y1) + std::max(z0, z1);
    if (lo == 0 && hi == 0) {
      lo = hi = corner(0); // every corner is zero
    } else {
      if (lo == 0)
        lo = firstZero();
      if (hi == 0)
        hi = firstZero();
    }
    min = present ? std::min(min, lo) : lo;
    max = present ? std::max(max, hi) : hi;
    return;
  }
  const double s00 = off + x0 + y0, s10 = off + x1 + y0, s01 = off + x0 + y1, s11 = off + x1 + y1;
  const double corner[8] = {s00 + z0, s10 + z0, s01 + z0, s11 + z0,
                            s00 + z1, s10 + z1, s01 + z1, s11 + z1};
  // (Taking the first corner in again changes nothing.)
  double lo = present ? min : corner[0], hi = present ? max : corner[0];
  for (int i = 0; i < 8; ++i) {
    lo = std::min(lo, corner[i]);
    hi = std::max(hi, corner[i]);
  }
  min = lo;
  max = hi;
}

// Widens an extent of the report by the box around `points` placed by the
// matrix `mg`: its eight corners, so that a box of millions of points costs
// one pass over them.
void extendExtent(ExportReport::Extent &extent, const Matrix &mg, const Vector *points,
                  std::int32_t count) {
  if (!points || count <= 0)
    return;
  Vector low = points[0], high = points[0];
  for (std::int32_t i = 1; i < count; ++i) {
    const Vector &p = points[i];
    low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
    high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
  }
  // One axis at a time, the corners in the order x, then y, then z low
  // before high: each coordinate summed as off + x v1 + y v2 + z v3 from the
  // left, and taken into the extent as extend() would take the corners one
  // after the other.
  const bool present = extent.present;
  // A matrix that neither turns nor scales (most objects') takes the offset
  // plus the box's own coordinates: the other terms are zeros, which change
  // no sum that is not zero, and a zero sum after an offset other than -0 is
  // +0 in every corner.
  const auto negativeZero = [](double v) { return v == 0 && std::signbit(v); };
  if (mg.v1.x == 1 && mg.v1.y == 0 && mg.v1.z == 0 && mg.v2.x == 0 && mg.v2.y == 1 &&
      mg.v2.z == 0 && mg.v3.x == 0 && mg.v3.y == 0 && mg.v3.z == 1 && !negativeZero(mg.off.x) &&
      !negativeZero(mg.off.y) && !negativeZero(mg.off.z)) {
    const Vector lo = {mg.off.x + low.x, mg.off.y + low.y, mg.off.z + low.z};
    const Vector hi = {mg.off.x + high.x, mg.off.y + high.y, mg.off.z + high.z};
    // Every term finite (a zero times an infinite one is not zero).
    if (std::isfinite(lo.x + lo.y + lo.z + hi.x + hi.y + hi.z) &&
        std::isfinite(low.x + low.y + low.z + high.x + high.y + high.z)) {
      if (present) {
        extent.min = {std::min(extent.min.x, lo.x), std::min(extent.min.y, lo.y),
                      std::min(extent.min.z, lo.z)};
        extent.max = {std::max(extent.max.x, hi.x), std::max(extent.max.y, hi.y),
                      std::max(extent.max.z, hi.z)};
      } else {
        extent.min = lo;
        extent.max = hi;
      }
      extent.present = true;
      return;
    }
  }
  axisExtent(mg.off.x, mg.v1.x, mg.v2.x, mg.v3.x, low, high, present, extent.min.x, extent.max.x);
  axisExtent(mg.off.y, mg.v1.y, mg.v2.y, mg.v3.y, low, high, present, extent.min.y, extent.max.y);
  axisExtent(mg.off.z, mg.v1.z, mg.v2.z, mg.v3.z, low, high, present, extent.min.z, extent.max.z);
  extent.present = true;
}

} // namespace

void exportPolygonObject(ExporterState &exporter, Object *object, const TextureTagList &tags,
                         float progressShare) {
  if (!object)
    return;
  const CString name(object->getName().getCStringCopy(4));
  exportPolygonObject(exporter, object, name.get(), tags, progressShare);
}

void exportPolygonObject(ExporterState &exporter, Object *object, const char *name,
                         const TextureTagList &tags, float progressShare) {
  if (!object)
    return;
  if (const Node *layer = object->layer()) {
    std::int32_t visibleA = 0, visibleB = 0;
    if (!layer->getInt(kLayerVisibleA, visibleA) || visibleA == 0 ||
        !layer->getInt(kLayerVisibleB, visibleB) || visibleB == 0)
      return;
  }

  const Vector display = objectDisplayColor(*object);
  MeshSource mesh;
  mesh.points = object->points();
  mesh.pointCount = object->pointCount();
  mesh.polygons = object->polygons();
  mesh.polygonCount = object->polygonCount();
  mesh.name = name;

  // The object's own texture tags follow the list handed down (the walk has
  // already put them there once, so they come twice; the second time finds
  // their polygons taken).
  Tag *uvwTag = nullptr;
  Tag *normalTag = nullptr;
  SelectionMap selections;
  TextureTagList &own = exporter.ownTags;
  own.clear();
  for (Tag *tag = object->firstTag(); tag; tag = tag->next())
    classifyTag(tag, &uvwTag, &normalTag, &selections, own);
  mesh.zeroNormals = normalTag != nullptr;
  std::unique_ptr<CornerNormals> cornerNormals;
  if (!normalTag)
    cornerNormals = object->createCornerNormals();
  if (!checkMesh(exporter, mesh, uvwTag, cornerNormals))
    return;

  MeshBuffers &buffers = meshBuffers(exporter);
  const std::int32_t polygonCount = mesh.polygonCount;
  buffers.assigned.assign(static_cast<std::size_t>(polygonCount), 0);
  Assignment assignment;
  assignment.flags = buffers.assigned.data();
  MeshProgress meshProgress;
  if (progressShare > 0) {
    meshProgress.entry = exporter.progressValue;
    meshProgress.share = progressShare;
  }
  for (std::size_t entry = tags.size() + own.size(); entry-- > 0;) {
    if (assignment.count == polygonCount)
      break;
    Tag *tag = entry < tags.size() ? tags[entry] : own[entry - tags.size()];
    if (tag && tag->getType() != kTagTexture)
      continue;

    Tag *restriction = nullptr;
    if (tag) {
      String selectionName;
      if (tag->getString(kTexRestriction, selectionName) && !selectionName.empty()) {
        auto found = selections.find(selectionName.bytes());
        if (found != selections.end())
          restriction = found->second;
      }
    }

    MaterialDescription description;
    description.diffuse[0] = display.x;
    description.diffuse[1] = display.y;
    description.diffuse[2] = display.z;
    if (tag && !readTextureTag(exporter, *tag, description))
      continue;

    std::int32_t first = 0, last = polygonCount - 1;
    const std::uint8_t *candidates = nullptr;
    if (restriction) {
      const Selection *selection = restriction->selection();
      if (!selection || selection->segmentCount() <= 0)
        continue;
      buffers.candidates.assign(static_cast<std::size_t>(polygonCount), 0);
      first = polygonCount;
      last = -1;
      for (std::int32_t segment = 0; segment < selection->segmentCount(); ++segment) {
        std::int32_t from = 0, to = -1;
        if (!selection->getRange(segment, kSelectionLimit, from, to))
          continue;
        from = std::max<std::int32_t>(from, 0);
        to = std::min<std::int32_t>(to, polygonCount - 1);
        if (from > to)
          continue;
        std::memset(buffers.candidates.data() + from, 1, static_cast<std::size_t>(to - from) + 1);
        first = std::min(first, from);
        last = std::max(last, to);
      }
      candidates = buffers.candidates.data();
    }
    exportMeshPart(exporter, mesh, description, first, last, candidates, assignment, meshProgress);
  }
  if (assignment.count > 0)
    extendExtent(exporter.report.geometry, object->getMg(), mesh.points, mesh.pointCount);
}

void exportLight(ExporterState &exporter, const char *name, Object *object) {
  if (!object || !exporter.sceneApi())
    return;
  Vector color;
  double brightness = 0;
  std::int32_t kind = 0;
  if (!object->getVector(kLightColor, color))
    color = Vector{0, 0, 0};
  if (!object->getFloat(kLightBrightness, brightness))
    brightness = 0;
  if (!object->getInt(kLightKind, kind))
    kind = 0;
  const bool area = kind == kLightKindArea;

  float hx = 1, hy = 1, hz = 1;
  if (area) {
    double size = 0;
    hx = static_cast<float>(0.5 * (object->getFloat(kLightAreaSizeX, size) ? size : 0.0));
    hy = static_cast<float>(0.5 * (object->getFloat(kLightAreaSizeY, size) ? size : 0.0));
    hz = static_cast<float>(0.5 * (object->getFloat(kLightAreaSizeZ, size) ? size : 0.0));
  }

  std::int32_t photometric = 0;
  if (!object->getInt(kLightPhotometric, photometric))
    photometric = 0;
  float intensity = 0;
  if (photometric != 0) {
    std::int32_t unit = 0;
    double value = 0;
    if (!object->getInt(kLightPhotometricUnit, unit))
      unit = 0;
    if (!object->getFloat(kLightPhotometricIntensity, value))
      value = 0;
    intensity = static_cast<float>(value);
    if (unit == 1)
      intensity = static_cast<float>(intensity * 12.566);
  }
  const std::int32_t power = photometric != 0 ? truncateToInt(intensity)
                                              : truncateToInt(static_cast<float>(brightness) * 100);

  const float vertices[18] = {0, -hy, 0, hx, 0, 0, 0, 0, hz, -hx, 0, 0, 0, 0, -hz, 0, hy, 0};
  static const std::int32_t triangles[24] = {2, 1, 0, 1, 2, 5, 3, 2, 0, 2, 3, 5,
                                             4, 3, 0, 3, 4, 5, 1, 4, 0, 4, 1, 5};
  const char *objectName = displayName(name);
  const Vector corners[2] = {{-hx, -hy, -hz}, {hx, hy, hz}};
  extendExtent(exporter.report.lightExtent, object->getMg(), corners, 2);

  exporter.sceneApi()->beginObject(objectName, 1);
  exporter.sceneApi()->beginGeometry("triangles");
  sceneattr::setArray(*exporter.sceneApi(), "vertices", ValueKind::Float3, vertices, 6);
  sceneattr::setArray(*exporter.sceneApi(), "normals", ValueKind::Float3, vertices, 6);
  sceneattr::setArray(*exporter.sceneApi(), "triangles", ValueKind::Int, triangles, 24);
  exporter.sceneApi()->endGeometry();

  exporter.sceneApi()->beginMaterial(objectName, 1);
  exporter.sceneApi()->beginShader(nullptr, area ? "kel_mesh_light" : "kel_point_light");
  kelScene_api &api = *exporter.sceneApi();
  sceneattr::setInt(api, "power", power);
  sceneattr::setFloat3(api, "color", color);
  sceneattr::setBool(api, "lumen", photometric != 0);
  if (area) {
    sceneattr::setBool(api, "visible to the eye", false);
    sceneattr::setBool(api, "visible in reflections", false);
    sceneattr::setBool(api, "visible in shadows", false);
  } else {
    sceneattr::setFloat(api, "radius", 0);
  }
  exporter.sceneApi()->endShader();
  ShaderText *surface = exporter.sceneApi()->lastShader();
  exporter.sceneApi()->assignShader(ShaderRole::Surface, surface);
  exporter.sceneApi()->endMaterial();
  exporter.sceneApi()->endObject();
  ++exporter.report.lights;
  ++exporter.report.materials;
  // Each light's emitter material is its own, whatever the light's name.
  exporter.report.materialNames.insert("\x01light " + std::to_string(exporter.report.lights));
}

namespace {

// Holds the hair object locked for one export and unlocks it on every path.
class HairLock {
public:
  HairLock(HairLibrary &library, Object *object, Document *document)
      : library_(library), object_(object) {
    library_.lock(object_, document, 0, 0, 0);
  }
  ~HairLock() { library_.unlock(object_); }
  HairLock(const HairLock &) = delete;
  HairLock &operator=(const HairLock &) = delete;

private:
  HairLibrary &library_;
  Object *object_;
};

// The hair material tags of the list, from the last entry to the first:
// name, radii, colour shader and colour gradient.
void readHairMaterials(ExporterState &exporter, const TextureTagList &tags,
                       MaterialDescription &description, float &rootRadius, float &tipRadius) {
  for (std::size_t entry = tags.size(); entry-- > 0;) {
    Tag *tag = tags[entry];
    if (!tag || tag->getType() != kTagHairMaterial)
      continue;
    String name;
    if (tag->getString(kNodeName, name) && !name.empty())
      copyMaterialName(exporter, description.name, name);
    Node *material = nullptr;
    if (!tag->getLink(kHairTagMaterial, exporter.document, material) || !material ||
        material->getType() != kMaterialHair)
      continue;
    double radius = 0;
    if (material->getFloat(kHairRootRadius, radius))
      rootRadius = static_cast<float>(radius);
    if (material->getFloat(kHairTipRadius, radius))
      tipRadius = static_cast<float>(radius);
    Node *shader = nullptr;
    if (material->getLink(kHairColorShader, exporter.document, shader) && shader)
      readShader(exporter, shader, description);
    const Gradient *gradient = nullptr;
    if (material->getGradient(kHairColorGradient, gradient) && gradient &&
        gradient->knotCount() > 0) {
      const Vector color = gradient->knotColor(0);
      description.diffuse[0] = color.x;
      description.diffuse[1] = color.y;
      description.diffuse[2] = color.z;
    }
  }
}

} // namespace

void exportHairCurves(ExporterState &exporter, Object *object, const TextureTagList &tags) {
  if (!object)
    return;
  Host *services = hostapi::host();
  HairLibrary *library = services ? services->hairLibrary() : nullptr;
  const CString name(object->getName().getCStringCopy(4));
  const std::string objectName(displayName(name.get()));
  if (!library) {
    exporter.reportWarning("hair-no-library",
                           "hair object \"" + objectName +
                               "\": the host offers no hair library; left out",
                           objectName);
    return;
  }

  const HairLock lock(*library, object, exporter.document);
  const HairGuides *guides = library->getGuides(object, 0, -1, -1, nullptr, nullptr);
  const Matrix inverse = hostmath::inverse(object->getMl());
  if (!guides)
    return;

  const std::int32_t segments = guides->segmentCount();
  const std::int32_t hairCount = std::max<std::int32_t>(guides->count(), 0);
  const Vector *points = guides->points();
  if (segments < 0 || segments == std::numeric_limits<std::int32_t>::max() ||
      (!points && segments > 0 && hairCount > 0)) {
    exporter.reportWarning("hair-invalid-guides",
                           "hair object \"" + objectName + "\": invalid guides (" +
                               std::to_string(segments) + " segments); left out",
                           objectName);
    return;
  }
  const std::int32_t vertexCount = segments == 0 ? 0 : segments + 1;

  MaterialDescription description;
  const Vector display = objectDisplayColor(*object);
  description.diffuse[0] = display.x;
  description.diffuse[1] = display.y;
  description.diffuse[2] = display.z;
  float rootRadius = 0.5f, tipRadius = 0.1f;
  readHairMaterials(exporter, tags, description, rootRadius, tipRadius);

  if (!exporter.sceneApi())
    return;
  exporter.sceneApi()->beginObject(objectName.c_str(), 1);
  exporter.sceneApi()->beginGeometry("kel_bezier_curves");

  const float step = static_cast<float>((static_cast<double>(tipRadius) - rootRadius) /
                                        (static_cast<double>(vertexCount) - 1));
  const std::size_t totalVertices =
      static_cast<std::size_t>(hairCount) * static_cast<std::size_t>(vertexCount);
  std::vector<float> positions, radii, rootUvs;
  std::vector<std::int32_t> vertexCounts;
  positions.reserve(3 * totalVertices);
  radii.reserve(totalVertices);
  rootUvs.reserve(2 * static_cast<std::size_t>(hairCount));
  vertexCounts.reserve(static_cast<std::size_t>(hairCount));
  const Vector &o = inverse.off, &x = inverse.v1, &y = inverse.v2, &z = inverse.v3;
  for (std::int32_t hair = 0; hair < hairCount; ++hair) {
    float radius = rootRadius;
    const Vector *hairPoints = points + static_cast<std::size_t>(hair) * vertexCount;
    for (std::int32_t j = 0; j < vertexCount; ++j) {
      const Vector &p = hairPoints[j];
      positions.push_back(static_cast<float>(o.x + p.x * x.x + p.y * y.x + p.z * z.x));
      positions.push_back(static_cast<float>(o.y + p.x * x.y + p.y * y.y + p.z * z.y));
      positions.push_back(static_cast<float>(o.z + p.x * x.z + p.y * y.z + p.z * z.z));
      radii.push_back(radius);
      radius = radius + step;
    }
    vertexCounts.push_back(vertexCount);
    const Vector root = guides->rootCoordinate(hair);
    rootUvs.push_back(static_cast<float>(root.x));
    rootUvs.push_back(static_cast<float>(root.y));
  }

  kelScene_api &api = *exporter.sceneApi();
  sceneattr::setFloat(api, "radius", 0.5f);
  sceneattr::setInt(api, "order", 2);
  sceneattr::setArray(api, "p", ValueKind::Float3, positions.data(), positions.size() / 3);
  sceneattr::setArray(api, "pr", ValueKind::Float, radii.data(), radii.size());
  sceneattr::setArray(api, "curve_uv", ValueKind::Float, rootUvs.data(), rootUvs.size());
  sceneattr::setArray(api, "nvertices", ValueKind::Int, vertexCounts.data(), vertexCounts.size());
  exporter.sceneApi()->endGeometry();
  emitMaterial(exporter, description);
  exporter.sceneApi()->endObject();
  ++exporter.report.hairObjects;
  // The curves' points lie in the object's frame as written above.
  if (!positions.empty()) {
    std::vector<Vector> sent(positions.size() / 3);
    for (std::size_t i = 0; i < sent.size(); ++i)
      sent[i] = {positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]};
    extendExtent(exporter.report.geometry, object->getMg(), sent.data(),
                 static_cast<std::int32_t>(std::min<std::size_t>(sent.size(), INT32_MAX)));
  }
}

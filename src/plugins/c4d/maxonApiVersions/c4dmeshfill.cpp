// The mesh fill (see c4dmeshfill.h).
#include "c4dmeshfill.h"

#include "pagefault.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace hostapi;

void prefaultScratch(void *block, std::size_t bytes) noexcept {
  // Pieces of 2 MiB in four shares of work: more shares at once only meet
  // at the kernel's lock of the address space.
  constexpr std::size_t kSmallest = 1u << 20, kPiece = 2u << 20, kShares = 4;
  if (bytes < kSmallest)
    return;
  // The pieces start at the block's first page boundary, so that no page
  // falls between two of them.
  constexpr std::uintptr_t kPage = 4096;
  const auto from = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (from + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = from + bytes;
  const std::size_t pieces = (end - first + kPiece - 1) / kPiece;
  const std::size_t shares = std::min(kShares, pieces);
  const ParallelBody share = [&](std::size_t s) {
    for (std::size_t i = s; i < pieces; i += shares) {
      const std::uintptr_t at = first + i * kPiece;
      if (!faultInPages(reinterpret_cast<void *>(at), std::min<std::uintptr_t>(kPiece, end - at)))
        return;
    }
  };
  if (Host *h = host()) {
    h->parallelFor(shares, share);
  } else {
    for (std::size_t s = 0; s < shares; ++s)
      share(s);
  }
}

namespace {

// The progress of a big part's fill in steps: kSteps reports.
constexpr int kSteps = 25;

// Room for at least `n` elements at the start of a scratch buffer (see
// MeshBuffers).
template <class T> T *room(BulkVector<T> &buffer, std::size_t n) {
  if (buffer.size() < n)
    buffer.resize(n);
  return buffer.data();
}

static_assert(sizeof(Vector32) == 3 * sizeof(float), "corner normals are packed float triples");

// Where one part's arrays are written.
struct PartOutput {
  std::int32_t *vertexMap;  // host point -> vertex, -1 when not yet met
  std::int32_t *partPoints; // vertex -> host point
  float *vertices;
  float *uvs;
  float *normals;
  std::int32_t *triangles;
  std::int32_t *cornerIndices;
};

// Writes the polygons' triangles, texture coordinates, normals and corner
// indices, polygon after polygon, from where `out` points.
template <bool Uvs, NormalSource Normals> struct PolygonWriter {
  static constexpr bool withNormals = Normals != NormalSource::None;
  const MeshSource &mesh;
  PartOutput out;
  std::int32_t base; // the running UV and normal index: both advance alike

  void putUv(const Vector &uv) {
    out.uvs[0] = static_cast<float>(uv.x);
    out.uvs[1] = static_cast<float>(uv.y);
    out.uvs += 2;
  }
  // The normals of the polygon's first `n` corners: the host's, which lie
  // in corner order at 4 i, or zero vectors for an object with a normal tag.
  void putNormals(std::int32_t polygon, int n) {
    if constexpr (Normals == NormalSource::Host) {
      std::memcpy(out.normals, mesh.cornerNormals + 4 * static_cast<std::size_t>(polygon),
                  sizeof(Vector32) * n);
      out.normals += 3 * n;
    } else if constexpr (Normals == NormalSource::Zero) {
      std::memset(out.normals, 0, sizeof(Vector32) * n);
      out.normals += 3 * n;
    } else {
      (void)polygon;
      (void)n;
    }
  }
  // The corner indices of one triangle, relative to the polygon's first
  // corner. Stored one by one: gathering them first and copying them as a
  // block would read back stores still on their way.
  void putCorners(std::int32_t x, std::int32_t y, std::int32_t z) {
    if constexpr (Uvs || withNormals) {
      out.cornerIndices[0] = base + x;
      out.cornerIndices[1] = base + y;
      out.cornerIndices[2] = base + z;
      out.cornerIndices += 3;
    }
  }
  // Polygon `i`; `vertexOf` gives the vertex of a host point and is asked
  // for a, b, c and then, for a quadrangle, d. True for a quadrangle.
  template <class VertexOf> bool put(std::int32_t i, VertexOf &&vertexOf) {
    const Polygon &polygon = mesh.polygons[i];
    UVWCorners uv{};
    if constexpr (Uvs) {
      if (i < mesh.uvwCount)
        mesh.uvw(i, uv);
    }
    const std::int32_t a = vertexOf(polygon.a);
    const std::int32_t b = vertexOf(polygon.b);
    const std::int32_t c = vertexOf(polygon.c);
    if constexpr (Uvs) {
      putUv(uv.a);
      putUv(uv.b);
      putUv(uv.c);
    }
    if (polygon.c == polygon.d) {
      if constexpr (withNormals)
        putNormals(i, 3);
      // Winding reversed: a, c, b.
      out.triangles[0] = a;
      out.triangles[1] = c;
      out.triangles[2] = b;
      out.triangles += 3;
      putCorners(0, 2, 1);
      base += 3;
      return false;
    }
    const std::int32_t d = vertexOf(polygon.d);
    if constexpr (Uvs)
      putUv(uv.d);
    if constexpr (withNormals)
      putNormals(i, 4);
    // Split along b-d into a, d, b and c, b, d.
    out.triangles[0] = a;
    out.triangles[1] = d;
    out.triangles[2] = b;
    out.triangles[3] = c;
    out.triangles[4] = b;
    out.triangles[5] = d;
    out.triangles += 6;
    putCorners(0, 3, 1);
    putCorners(2, 1, 3);
    base += 4;
    return true;
  }
};

void putVertex(float *vertices, std::int32_t vertex, const Vector &p) {
  float *v = vertices + 3 * static_cast<std::size_t>(vertex);
  v[0] = static_cast<float>(p.x);
  v[1] = static_cast<float>(p.y);
  v[2] = static_cast<float>(p.z);
}

// Leaves the vertex map all -1 for the next part, also when the fill ends
// early.
struct VertexMapReset {
  const PartOutput &out;
  const std::int32_t &vertexCount;
  ~VertexMapReset() {
    for (std::int32_t v = 0; v < vertexCount; ++v)
      out.vertexMap[out.partPoints[v]] = -1;
  }
};

template <bool Uvs, NormalSource Normals>
std::int32_t fillPolygons(const MeshSource &mesh, const PartShape &shape, const PartOutput &out,
                          Assignment &assignment, const std::function<void(double)> &progress) {
  std::int32_t vertexCount = 0;
  const VertexMapReset reset{out, vertexCount};
  auto vertexOf = [&](std::int32_t point) {
    std::int32_t &slot = out.vertexMap[point];
    if (slot < 0) {
      slot = vertexCount;
      out.partPoints[vertexCount] = point;
      putVertex(out.vertices, vertexCount, mesh.points[point]);
      ++vertexCount;
    }
    return slot;
  };
  PolygonWriter<Uvs, Normals> writer{mesh, out, 0};
  std::uint8_t *assigned = assignment.flags;
  const std::uint8_t *candidates = shape.candidates;
  // The polygons in index steps: one step, or kSteps with progress.
  const std::int32_t first = shape.first, last = shape.last;
  const std::int64_t range = static_cast<std::int64_t>(last) - first + 1;
  const std::int64_t step = progress ? (range + kSteps - 1) / kSteps : range;
  for (std::int64_t stepFirst = first; stepFirst <= last; stepFirst += step) {
    const std::int32_t stepLast =
        static_cast<std::int32_t>(std::min<std::int64_t>(last, stepFirst + step - 1));
    std::int64_t count = 0, quads = 0;
    for (std::int32_t i = static_cast<std::int32_t>(stepFirst); i <= stepLast; ++i) {
      if ((candidates && !candidates[i]) || assigned[i])
        continue;
      assigned[i] = 1;
      ++count;
      quads += writer.put(i, vertexOf);
    }
    assignment.count += count;
    assignment.quads += quads;
    if (progress)
      progress(static_cast<double>(stepLast - first + 1) / static_cast<double>(range));
  }
  return vertexCount;
}

template <bool Uvs>
std::int32_t fillPolygons(const MeshSource &mesh, const PartShape &shape, const PartOutput &out,
                          Assignment &assignment, const std::function<void(double)> &progress) {
  switch (shape.normals) {
  case NormalSource::Host:
    return fillPolygons<Uvs, NormalSource::Host>(mesh, shape, out, assignment, progress);
  case NormalSource::HostArray:
    return fillPolygons<Uvs, NormalSource::HostArray>(mesh, shape, out, assignment, progress);
  case NormalSource::Zero:
    return fillPolygons<Uvs, NormalSource::Zero>(mesh, shape, out, assignment, progress);
  default:
    return fillPolygons<Uvs, NormalSource::None>(mesh, shape, out, assignment, progress);
  }
}

} // namespace

PartShape shapePart(const MeshSource &mesh, std::int32_t first, std::int32_t last,
                    const std::uint8_t *candidates, const Assignment &assignment) {
  PartShape shape;
  shape.first = first;
  shape.last = last;
  shape.candidates = candidates;
  // Without a selection the part is every polygon not yet assigned.
  shape.polygons = mesh.polygonCount - assignment.count;
  shape.quads = mesh.quadCount - assignment.quads;
  if (candidates) {
    shape.polygons = shape.quads = 0;
    for (std::int32_t i = first; i <= last; ++i) {
      if (!candidates[i] || assignment.flags[i])
        continue;
      ++shape.polygons;
      shape.quads += mesh.polygons[i].c != mesh.polygons[i].d;
    }
  }
  shape.corners = 3 * shape.polygons + shape.quads;
  shape.triangles = shape.polygons + shape.quads;
  shape.uvs = static_cast<bool>(mesh.uvw);
  const bool wholeQuadObject =
      !candidates && assignment.count == 0 && mesh.quadCount == mesh.polygonCount;
  shape.normals = mesh.zeroNormals      ? NormalSource::Zero
                  : !mesh.cornerNormals ? NormalSource::None
                  : wholeQuadObject     ? NormalSource::HostArray
                                        : NormalSource::Host;
  return shape;
}

PartArrays fillPart(const MeshSource &mesh, const PartShape &shape, MeshBuffers &buffers,
                    Assignment &assignment, const std::function<void(double)> &progress) {
  const std::size_t maxVertices =
      static_cast<std::size_t>(std::min<std::int64_t>(mesh.pointCount, shape.corners));
  const std::size_t cornerCount = shape.cornerCount(), indexCount = shape.indexCount();
  if (buffers.vertexMap.size() < static_cast<std::size_t>(mesh.pointCount))
    buffers.vertexMap.resize(static_cast<std::size_t>(mesh.pointCount), -1);
  PartOutput out{};
  out.vertexMap = buffers.vertexMap.data();
  out.partPoints = room(buffers.partPoints, maxVertices);
  out.vertices = room(buffers.vertices, 3 * maxVertices);
  out.uvs = shape.uvs ? room(buffers.uvs, 2 * cornerCount) : nullptr;
  out.normals = shape.ownNormals() ? room(buffers.normals, 3 * cornerCount) : nullptr;
  out.triangles = room(buffers.triangles, indexCount);
  out.cornerIndices = shape.cornerIndices() ? room(buffers.cornerIndices, indexCount) : nullptr;
  PartArrays arrays;
  arrays.vertexCount = shape.uvs ? fillPolygons<true>(mesh, shape, out, assignment, progress)
                                 : fillPolygons<false>(mesh, shape, out, assignment, progress);
  arrays.vertices = out.vertices;
  arrays.uvs = out.uvs;
  arrays.normals = out.normals;
  arrays.triangles = out.triangles;
  arrays.cornerIndices = out.cornerIndices;
  return arrays;
}

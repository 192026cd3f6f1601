// Mesh extraction (one scene object per material part, welded vertices,
// per-corner normals and texture coordinates), lights as emissive octahedra
// and hair objects as curve sets.
#include "c4dtriangles.h"

#include "c4dcontext.h"
#include "c4dmaterials.h"
#include "host_ids.h"
#include "hostmath.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace hostapi;

namespace {

constexpr std::int32_t kSelectionLimit = 2147483647;
// The least polygons of a part filled on several threads, and how many.
constexpr std::int32_t kParallelFillPolygons = 65536;
constexpr unsigned kFillWorkers = 8;

std::string displayName(const char *name) {
  return name && *name ? name : "object";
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

// What one polygon object offers to its parts.
struct MeshSource {
  const char *name = nullptr; // null when the object has no name
  const Polygon *polygons = nullptr;
  std::int32_t polygonCount = 0;
  const Vector *points = nullptr;
  std::int32_t pointCount = 0;
  Tag *uvwTag = nullptr;
  std::int32_t uvwCount = 0; // polygons the UVW tag has coordinates for
  bool normalTag = false;    // zero normals per corner
  const Vector32 *cornerNormals = nullptr;
  std::int64_t quadCount = 0; // polygons with c != d
};

// The polygons already emitted for the object, with their number and the
// number of quadrangles among them.
struct Assignment {
  std::uint8_t *flags = nullptr; // one per polygon
  std::int64_t count = 0;
  std::int64_t quads = 0;
};

// Room for at least `n` elements at the start of a scratch buffer. Buffers
// only grow: their size is the largest part met so far, what a part fills is
// counted separately, so that no part pays for zeroing memory it overwrites.
template <class T> T *room(BulkVector<T> &buffer, std::size_t n) {
  if (buffer.size() < n)
    buffer.resize(n);
  return buffer.data();
}

// Where the normals of a part come from: none; zero vectors (a normal tag);
// the host's corner normals copied corner by corner; or the host's array
// itself, when the part is every polygon of an object of quadrangles only, so
// that its corner normals are exactly the host's, in the host's order.
enum class NormalSource { None, Zero, Host, HostArray };

// Where one part's arrays are written.
struct PartOutput {
  std::int32_t *vertexMap;  // host point -> vertex, -1 when not yet met
  std::int32_t *partPoints; // vertex -> host point
  float *vertices;
  float *uvs;
  float *normals;
  std::int32_t *triangles;
  // The UV and the normal indices of the corners: the same sequence, so one
  // array serves "triangles_uv" and "triangles_norm".
  std::int32_t *cornerIndices;
};

static_assert(sizeof(Vector32) == 3 * sizeof(float), "corner normals are packed float triples");

// The way of one big part through its piece of the progress range, shown on
// the host's status bar: filling the part's arrays takes the first kFill of
// it, writing them the rest in proportion to their bytes. A value is shown
// only when it is at least 1/64 of the part past the last one shown.
class PartProgress {
public:
  static constexpr double kFill = 0.4;
  static constexpr int kFillSteps = 25; // kFill / kFillSteps just above 1/64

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
        mesh.uvwTag->getUVW(i, uv);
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

// Fills the part's arrays from every candidate polygon of [first, last] not
// yet assigned, in ascending order, and marks them assigned. Returns the
// number of vertices: the host points in the order their first corner is
// met.
template <bool Uvs, NormalSource Normals>
std::int32_t fillPart(const MeshSource &mesh, PartOutput out, std::int32_t first, std::int32_t last,
                      const std::uint8_t *candidates, Assignment &assignment,
                      PartProgress *progress) {
  std::int32_t vertexCount = 0;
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
  std::int64_t count = 0, quads = 0;
  // The polygons in index steps: one step, or kFillSteps for a big part.
  const std::int64_t range = static_cast<std::int64_t>(last) - first + 1;
  const std::int64_t step =
      progress ? (range + PartProgress::kFillSteps - 1) / PartProgress::kFillSteps : range;
  for (std::int64_t stepFirst = first; stepFirst <= last; stepFirst += step) {
    const std::int32_t stepLast =
        static_cast<std::int32_t>(std::min<std::int64_t>(last, stepFirst + step - 1));
    for (std::int32_t i = static_cast<std::int32_t>(stepFirst); i <= stepLast; ++i) {
      if ((candidates && !candidates[i]) || assigned[i])
        continue;
      assigned[i] = 1;
      ++count;
      quads += writer.put(i, vertexOf);
    }
    if (progress)
      progress->at(PartProgress::kFill * static_cast<double>(stepLast - first + 1) /
                   static_cast<double>(range));
  }
  assignment.count += count;
  assignment.quads += quads;
  // Leave the vertex map all -1 for the next part.
  for (std::int32_t v = 0; v < vertexCount; ++v)
    out.vertexMap[out.partPoints[v]] = -1;
  return vertexCount;
}

// The scratch rooms of one part's arrays, made in two groups: those its
// vertices are written to, and those of its polygons (see PartOutput).
struct PartRooms {
  MeshBuffers &buffers;
  std::size_t maxVertices = 0, cornerCount = 0, indexCount = 0;
  bool uvs = false, ownNormals = false, cornerIndices = false;

  void vertices(PartOutput &out) const {
    out.partPoints = room(buffers.partPoints, maxVertices);
    out.vertices = room(buffers.vertices, 3 * maxVertices);
  }
  void polygons(PartOutput &out) const {
    out.uvs = uvs ? room(buffers.uvs, 2 * cornerCount) : nullptr;
    out.normals = ownNormals ? room(buffers.normals, 3 * cornerCount) : nullptr;
    out.triangles = room(buffers.triangles, indexCount);
    out.cornerIndices = cornerIndices ? room(buffers.trianglesUv, indexCount) : nullptr;
  }
};

// Sends what a part has ready once its vertices are written, given their
// number; called on the thread that exports the part.
using SendVertices = std::function<void(std::int32_t)>;

// The same arrays as fillPart for a part of every polygon of the object,
// filled by `workers` threads (at least two), each over a run of polygons,
// in four steps with a barrier between them:
//   1. each point's first corner (polygon * 4 + corner) is the least of its
//      corners' positions (an atomic minimum in firstCorner);
//   2. each run numbers the points whose first corner it holds, in the
//      order met (vertexMap then holds the number within the run);
//   3. after the runs' counts are summed up, each run writes its vertices,
//      then its polygons, at their place in the arrays;
//   4. vertexMap and firstCorner are left all -1 again.
// A point's vertex is its number within the run of its first corner plus
// that run's first vertex: the order in which fillPart meets the points.
// firstCorner holds one entry per point, all ones before and after.
//
// Meanwhile the calling thread makes the rooms of the vertices (the runs
// wait for them before step 3), then a thread of its own those of the
// polygons (faulting them in while the vertices are written and sent; the
// vertices' rooms, needed first, come first), and once every run has
// written its vertices the calling thread sends them while the runs fill
// the polygons: the scene's first arrays are on their way to the file
// before its last ones are filled. Progress and the sending stay on the
// calling thread; a failure there, of a room or of the host ends the fill
// once every thread is done. Returns -1, with nothing filled and nothing
// sent, when the system gives no threads.
template <bool Uvs, NormalSource Normals>
std::int32_t fillWhole(const MeshSource &mesh, PartOutput &out, std::uint32_t *firstCorner,
                       unsigned workers, Assignment &assignment, PartProgress *progress,
                       const PartRooms &rooms, const SendVertices &sendVertices) {
  const std::int32_t count = mesh.polygonCount;
  const std::int32_t perRun = static_cast<std::int32_t>((count + workers - 1) / workers);
  const unsigned runs = static_cast<unsigned>((count + perRun - 1) / perRun);
  struct Run {
    std::int32_t first = 0, end = 0;
    std::int64_t quads = 0;       // in the run
    std::int32_t vertices = 0;    // first met in the run
    std::int64_t quadsBefore = 0; // in the runs before
    std::int32_t firstVertex = 0; // of the run
    std::exception_ptr failure;   // of the host, while writing the run
  };
  std::vector<Run> run(runs);
  for (unsigned r = 0; r < runs; ++r) {
    run[r].first = static_cast<std::int32_t>(static_cast<std::int64_t>(r) * perRun);
    run[r].end = static_cast<std::int32_t>(
        std::min<std::int64_t>(count, run[r].first + std::int64_t(perRun)));
  }
  const Polygon *polygons = mesh.polygons;
  auto cornersOf = [&](std::int32_t i, auto &&f) {
    const Polygon &p = polygons[i];
    const std::uint32_t at = 4 * static_cast<std::uint32_t>(i);
    f(p.a, at);
    f(p.b, at + 1);
    f(p.c, at + 2);
    if (p.c != p.d)
      f(p.d, at + 3);
  };
  auto sumRuns = [&]() noexcept {
    std::int64_t quads = 0;
    std::int32_t vertices = 0;
    for (Run &r : run) {
      r.quadsBefore = quads;
      r.firstVertex = vertices;
      quads += r.quads;
      vertices += r.vertices;
    }
  };
  std::barrier afterFirst(static_cast<std::ptrdiff_t>(runs));
  std::barrier afterNumbers(static_cast<std::ptrdiff_t>(runs), sumRuns);
  std::barrier afterWrites(static_cast<std::ptrdiff_t>(runs));
  // Each room's failure is written before the latch after it counts down;
  // callerFailure is the calling thread's own (a break, or the sending).
  std::latch vertexRoom(1), polygonRoom(1);
  std::latch firstCornersFound(static_cast<std::ptrdiff_t>(runs));
  std::latch pointsNumbered(static_cast<std::ptrdiff_t>(runs));
  std::latch verticesWritten(static_cast<std::ptrdiff_t>(runs));
  std::exception_ptr vertexRoomFailure, polygonRoomFailure, callerFailure;
  auto work = [&](unsigned r) {
    Run &own = run[r];
    std::int64_t quads = 0;
    for (std::int32_t i = own.first; i < own.end; ++i) {
      quads += polygons[i].c != polygons[i].d;
      cornersOf(i, [&](std::int32_t point, std::uint32_t at) {
        std::atomic_ref<std::uint32_t> least(firstCorner[point]);
        std::uint32_t now = least.load(std::memory_order_relaxed);
        while (at < now && !least.compare_exchange_weak(now, at, std::memory_order_relaxed)) {
        }
      });
    }
    own.quads = quads;
    firstCornersFound.count_down();
    afterFirst.arrive_and_wait();
    std::int32_t numbered = 0;
    for (std::int32_t i = own.first; i < own.end; ++i)
      cornersOf(i, [&](std::int32_t point, std::uint32_t at) {
        if (firstCorner[point] == at)
          out.vertexMap[point] = numbered++;
      });
    own.vertices = numbered;
    pointsNumbered.count_down();
    afterNumbers.arrive_and_wait();
    vertexRoom.wait();
    if (!vertexRoomFailure)
      for (std::int32_t i = own.first; i < own.end; ++i)
        cornersOf(i, [&](std::int32_t point, std::uint32_t at) {
          if (firstCorner[point] == at) {
            const std::int32_t vertex = own.firstVertex + out.vertexMap[point];
            out.partPoints[vertex] = point;
            putVertex(out.vertices, vertex, mesh.points[point]);
          }
        });
    verticesWritten.count_down();
    polygonRoom.wait();
    if (!vertexRoomFailure && !polygonRoomFailure) {
      auto vertexOf = [&](std::int32_t point) {
        const std::uint32_t firstRun =
            (firstCorner[point] >> 2) / static_cast<std::uint32_t>(perRun);
        return run[firstRun].firstVertex + out.vertexMap[point];
      };
      const std::int64_t cornersBefore = 3 * std::int64_t(own.first) + own.quadsBefore;
      const std::size_t indicesBefore =
          static_cast<std::size_t>(3 * (std::int64_t(own.first) + own.quadsBefore));
      PartOutput at = out;
      if (at.uvs)
        at.uvs += 2 * static_cast<std::size_t>(cornersBefore);
      if (at.normals)
        at.normals += 3 * static_cast<std::size_t>(cornersBefore);
      at.triangles += indicesBefore;
      if (at.cornerIndices)
        at.cornerIndices += indicesBefore;
      PolygonWriter<Uvs, Normals> writer{mesh, at, static_cast<std::int32_t>(cornersBefore)};
      try {
        for (std::int32_t i = own.first; i < own.end; ++i)
          writer.put(i, vertexOf);
      } catch (...) {
        own.failure = std::current_exception();
      }
    }
    std::memset(assignment.flags + own.first, 1, static_cast<std::size_t>(own.end - own.first));
    afterWrites.arrive_and_wait();
    if (vertexRoomFailure)
      return;
    for (std::int32_t v = own.firstVertex; v < own.firstVertex + own.vertices; ++v) {
      const std::int32_t point = out.partPoints[v];
      out.vertexMap[point] = -1;
      firstCorner[point] = ~std::uint32_t(0);
    }
  };
  // Step 4 walks the vertices to find the points; without their room it
  // walks the polygons instead.
  auto resetWithoutRoom = [&] {
    for (std::int32_t i = 0; i < count; ++i)
      cornersOf(i, [&](std::int32_t point, std::uint32_t) {
        out.vertexMap[point] = -1;
        firstCorner[point] = ~std::uint32_t(0);
      });
  };
  // The threads start together once all of them exist, or not at all.
  std::latch gate(1);
  bool go = false;
  std::vector<std::thread> threads;
  try {
    threads.reserve(runs + 1);
    for (unsigned r = 0; r < runs; ++r)
      threads.emplace_back([&, r] {
        gate.wait();
        if (go)
          work(r);
      });
    threads.emplace_back([&] {
      gate.wait();
      if (!go)
        return;
      vertexRoom.wait();
      try {
        rooms.polygons(out);
      } catch (...) {
        polygonRoomFailure = std::current_exception();
      }
      polygonRoom.count_down();
    });
    go = true;
  } catch (const std::system_error &) {
  } catch (const std::bad_alloc &) {
  }
  gate.count_down();
  if (go) {
    try {
      rooms.vertices(out);
    } catch (...) {
      vertexRoomFailure = std::current_exception();
    }
    vertexRoom.count_down();
    // The progress after each step; a break asked for there ends the fill.
    auto stepDone = [&](std::latch &step, int steps) {
      step.wait();
      if (!progress || callerFailure)
        return;
      try {
        progress->at(PartProgress::kFill * steps / 4);
      } catch (...) {
        callerFailure = std::current_exception();
      }
    };
    stepDone(firstCornersFound, 1);
    stepDone(pointsNumbered, 2);
    stepDone(verticesWritten, 3);
    if (!vertexRoomFailure && !callerFailure) {
      try {
        sendVertices(run.back().firstVertex + run.back().vertices);
      } catch (...) {
        callerFailure = std::current_exception();
      }
    }
  }
  for (std::thread &thread : threads)
    thread.join();
  if (!go)
    return -1;
  if (vertexRoomFailure)
    resetWithoutRoom();
  for (const std::exception_ptr &failure : {callerFailure, vertexRoomFailure, polygonRoomFailure})
    if (failure)
      std::rethrow_exception(failure);
  for (const Run &r : run)
    if (r.failure)
      std::rethrow_exception(r.failure);
  assignment.count = count;
  assignment.quads = run.back().quadsBefore + run.back().quads;
  return run.back().firstVertex + run.back().vertices;
}

// Fills a part on `workers` threads where that is asked for and can be done,
// on this thread otherwise, and sends its vertices once they are written.
template <bool Uvs, NormalSource Normals>
std::int32_t fillAny(const MeshSource &mesh, PartOutput &out, std::int32_t first, std::int32_t last,
                     const std::uint8_t *candidates, Assignment &assignment, PartProgress *progress,
                     std::uint32_t *firstCorner, unsigned workers, const PartRooms &rooms,
                     const SendVertices &sendVertices) {
  if (workers >= 2) {
    const std::int32_t vertices = fillWhole<Uvs, Normals>(
        mesh, out, firstCorner, workers, assignment, progress, rooms, sendVertices);
    if (vertices >= 0)
      return vertices;
  }
  rooms.vertices(out);
  rooms.polygons(out);
  const std::int32_t vertices =
      fillPart<Uvs, Normals>(mesh, out, first, last, candidates, assignment, progress);
  sendVertices(vertices);
  return vertices;
}

template <bool Uvs>
std::int32_t fillPart(NormalSource normals, const MeshSource &mesh, PartOutput &out,
                      std::int32_t first, std::int32_t last, const std::uint8_t *candidates,
                      Assignment &assignment, PartProgress *progress, std::uint32_t *firstCorner,
                      unsigned workers, const PartRooms &rooms, const SendVertices &send) {
  switch (normals) {
  case NormalSource::Host:
    return fillAny<Uvs, NormalSource::Host>(mesh, out, first, last, candidates, assignment,
                                            progress, firstCorner, workers, rooms, send);
  case NormalSource::HostArray:
    return fillAny<Uvs, NormalSource::HostArray>(mesh, out, first, last, candidates, assignment,
                                                 progress, firstCorner, workers, rooms, send);
  case NormalSource::Zero:
    return fillAny<Uvs, NormalSource::Zero>(mesh, out, first, last, candidates, assignment,
                                            progress, firstCorner, workers, rooms, send);
  default:
    return fillAny<Uvs, NormalSource::None>(mesh, out, first, last, candidates, assignment,
                                            progress, firstCorner, workers, rooms, send);
  }
}

// Where an object's progress stands: the start of its range and the part of
// it the mesh accounts for (0: no reports).
struct MeshProgress {
  double entry = 0;
  double share = 0;
};

// Emits one part: every polygon in [first, last] that is a candidate (all of
// them when `candidates` is null) and not yet assigned, in ascending order.
void exportMeshPart(ExporterState &exporter, const MeshSource &mesh,
                    const MaterialDescription &description, std::int32_t first, std::int32_t last,
                    const std::uint8_t *candidates, Assignment &assignment,
                    const MeshProgress &meshProgress) {
  MeshBuffers &buffers = exporter.meshBuffers;

  // Size the part first so that every buffer is filled through a pointer.
  // Without a selection the part is every polygon not yet assigned.
  std::int64_t polygonCount = mesh.polygonCount - assignment.count;
  std::int64_t quadCount = mesh.quadCount - assignment.quads;
  if (candidates) {
    polygonCount = quadCount = 0;
    for (std::int32_t i = first; i <= last; ++i) {
      if (!candidates[i] || assignment.flags[i])
        continue;
      ++polygonCount;
      quadCount += mesh.polygons[i].c != mesh.polygons[i].d;
    }
  }
  const std::int64_t corners = 3 * polygonCount + quadCount;
  const std::int64_t triangleCount = polygonCount + quadCount;
  if (corners == 0)
    return;
  if (corners > std::numeric_limits<std::int32_t>::max() ||
      3 * triangleCount > std::numeric_limits<std::uint32_t>::max()) {
    exporter.reportWarning("mesh-part-too-large",
                           "object \"" + displayName(mesh.name) +
                               "\": a part has too many polygons for one scene object; left out",
                           displayName(mesh.name));
    return;
  }

  const bool withUvs = mesh.uvwTag != nullptr;
  const bool wholeQuadObject =
      !candidates && assignment.count == 0 && mesh.quadCount == mesh.polygonCount;
  const NormalSource normals = mesh.normalTag        ? NormalSource::Zero
                               : !mesh.cornerNormals ? NormalSource::None
                               : wholeQuadObject     ? NormalSource::HostArray
                                                     : NormalSource::Host;
  const bool ownNormals = normals == NormalSource::Zero || normals == NormalSource::Host;
  const std::size_t maxVertices =
      static_cast<std::size_t>(std::min<std::int64_t>(mesh.pointCount, corners));
  const std::size_t cornerCount = static_cast<std::size_t>(corners);
  const std::size_t indexCount = 3 * static_cast<std::size_t>(triangleCount);
  if (buffers.vertexMap.size() < static_cast<std::size_t>(mesh.pointCount))
    buffers.vertexMap.resize(static_cast<std::size_t>(mesh.pointCount), -1);
  PartOutput out{buffers.vertexMap.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const PartRooms rooms{buffers,
                        maxVertices,
                        cornerCount,
                        indexCount,
                        withUvs,
                        ownNormals,
                        withUvs || normals != NormalSource::None};
  // A big part's piece of the object's progress: the part's polygons after
  // those emitted before it.
  std::unique_ptr<PartProgress> progress;
  if (meshProgress.share > 0 && polygonCount >= kPartProgressPolygons) {
    const double perPolygon = meshProgress.share / static_cast<double>(mesh.polygonCount);
    const double from = meshProgress.entry + perPolygon * static_cast<double>(assignment.count);
    progress = std::make_unique<PartProgress>(
        exporter, from, from + perPolygon * static_cast<double>(polygonCount));
  }
  // A part of all of a big object's polygons is filled on a few threads.
  unsigned workers = 0;
  if (!candidates && assignment.count == 0 && mesh.polygonCount >= kParallelFillPolygons &&
      mesh.polygonCount < (std::int32_t(1) << 30)) {
    workers = std::min(kFillWorkers, std::thread::hardware_concurrency());
    if (buffers.firstCorner.size() < static_cast<std::size_t>(mesh.pointCount))
      buffers.firstCorner.resize(static_cast<std::size_t>(mesh.pointCount), ~std::uint32_t(0));
  }

  // Bytes of the arrays in the order they are sent, for the progress of the
  // writing; the vertices' once they are counted.
  const double normalBytes = normals != NormalSource::None ? 12.0 * cornerCount : 0;
  const double normalIndexBytes = normals != NormalSource::None ? 4.0 * indexCount : 0;
  const double uvBytes = withUvs ? 8.0 * cornerCount + 4.0 * indexCount : 0;
  double totalBytes = normalBytes + normalIndexBytes + uvBytes + 4.0 * indexCount;
  double sentBytes = 0;
  auto sent = [&](double bytes) {
    sentBytes += bytes;
    if (progress)
      progress->at(PartProgress::kFill + (1 - PartProgress::kFill) * sentBytes / totalBytes);
  };

  // The object opens before the fill, so that its first arrays can be sent
  // while the others are filled: the vertices, and the host's own corner
  // normals, which need no filling.
  kelScene_api *api = exporter.sceneApi();
  const std::string objectName = displayName(mesh.name);
  if (api) {
    api->beginObject(objectName.c_str(), 1);
    api->beginGeometry("triangles");
  }
  const SendVertices sendVertices = [&](std::int32_t vertexCount) {
    if (!api)
      return;
    if (progress)
      progress->at(PartProgress::kFill);
    const double vertexBytes = 12.0 * vertexCount;
    totalBytes += vertexBytes;
    sceneattr::setArray(*api, "vertices", ValueKind::Float3, buffers.vertices.data(),
                        static_cast<std::size_t>(vertexCount));
    sent(vertexBytes);
    if (normals == NormalSource::HostArray) {
      sceneattr::setArray(*api, "normals", ValueKind::Float3, mesh.cornerNormals, cornerCount);
      sent(normalBytes);
    }
  };
  if (withUvs)
    fillPart<true>(normals, mesh, out, first, last, candidates, assignment, progress.get(),
                   buffers.firstCorner.data(), workers, rooms, sendVertices);
  else
    fillPart<false>(normals, mesh, out, first, last, candidates, assignment, progress.get(),
                    buffers.firstCorner.data(), workers, rooms, sendVertices);
  if (!api)
    return;
  if (normals != NormalSource::None) {
    if (ownNormals) {
      sceneattr::setArray(*api, "normals", ValueKind::Float3, buffers.normals.data(), cornerCount);
      sent(normalBytes);
    }
    // The normal indices of the corners are the UV indices (see PartOutput).
    sceneattr::setArray(*api, "triangles_norm", ValueKind::Int, buffers.trianglesUv.data(),
                        indexCount);
    sent(normalIndexBytes);
  }
  if (withUvs) {
    sceneattr::setArray(*api, "uv_tex", ValueKind::Float, buffers.uvs.data(), 2 * cornerCount);
    sent(8.0 * cornerCount);
    sceneattr::setArray(*api, "triangles_uv", ValueKind::Int, buffers.trianglesUv.data(),
                        indexCount);
    sent(4.0 * indexCount);
  }
  sceneattr::setArray(*api, "triangles", ValueKind::Int, buffers.triangles.data(), indexCount);
  sent(4.0 * indexCount);
  api->endGeometry();
  emitMaterial(exporter, description);
  api->endObject();
  ++exporter.report.meshes;
  exporter.report.triangles += triangleCount;
}

// Checks what the host hands over for one polygon object before anything is
// indexed with it. False (with a warning) when the mesh cannot be exported.
bool checkMesh(ExporterState &exporter, MeshSource &mesh,
               const std::unique_ptr<CornerNormals> &cornerNormals) {
  const std::string label = "object \"" + displayName(mesh.name) + "\": ";
  if (mesh.polygonCount < 0) {
    exporter.reportWarning("mesh-bad-polygon-count",
                           label + "negative polygon count; its mesh is left out",
                           displayName(mesh.name));
    return false;
  }
  if (mesh.polygonCount == 0)
    return false;
  if (!mesh.polygons || mesh.pointCount < 0 || (!mesh.points && mesh.pointCount > 0)) {
    exporter.reportWarning("mesh-data-missing",
                           label + "polygon or point data missing; its mesh is left out",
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
                                 label + "polygon " + std::to_string(i) + " refers to point " +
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
                             label + "the host's normals do not cover every polygon corner; "
                                     "the mesh is written without normals",
                             displayName(mesh.name));
    }
  }
  if (mesh.uvwTag) {
    mesh.uvwCount = mesh.uvwTag->uvwCount();
    if (mesh.uvwCount < mesh.polygonCount)
      exporter.reportWarning("uvw-incomplete",
                             label + "the UVW tag covers " +
                                 std::to_string(std::max<std::int32_t>(mesh.uvwCount, 0)) + " of " +
                                 std::to_string(mesh.polygonCount) +
                                 " polygons; the others get the coordinates (0, 0)",
                             displayName(mesh.name));
  }
  return true;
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
  for (int corner = 0; corner < 8; ++corner) {
    const double x = corner & 1 ? high.x : low.x;
    const double y = corner & 2 ? high.y : low.y;
    const double z = corner & 4 ? high.z : low.z;
    extent.extend({mg.off.x + x * mg.v1.x + y * mg.v2.x + z * mg.v3.x,
                   mg.off.y + x * mg.v1.y + y * mg.v2.y + z * mg.v3.y,
                   mg.off.z + x * mg.v1.z + y * mg.v2.z + z * mg.v3.z});
  }
}

} // namespace

void exportPolygonObject(ExporterState &exporter, Object *object, TextureTagList tags,
                         float progressShare) {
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
  const CString name(object->getName().getCStringCopy(4));
  mesh.name = name.get();

  Tag *uvwTag = nullptr;
  Tag *normalTag = nullptr;
  SelectionMap selections;
  for (Tag *tag = object->firstTag(); tag; tag = tag->next())
    classifyTag(tag, &uvwTag, &normalTag, &selections, tags);
  mesh.uvwTag = uvwTag;
  mesh.normalTag = normalTag != nullptr;
  std::unique_ptr<CornerNormals> cornerNormals;
  if (!normalTag)
    cornerNormals = object->createCornerNormals();
  if (!checkMesh(exporter, mesh, cornerNormals))
    return;

  MeshBuffers &buffers = exporter.meshBuffers;
  const std::int32_t polygonCount = mesh.polygonCount;
  buffers.assigned.assign(static_cast<std::size_t>(polygonCount), 0);
  Assignment assignment;
  assignment.flags = buffers.assigned.data();
  MeshProgress meshProgress;
  if (progressShare > 0) {
    meshProgress.entry = exporter.progressValue;
    meshProgress.share = progressShare;
  }
  for (std::size_t entry = tags.size(); entry-- > 0;) {
    if (assignment.count == polygonCount)
      break;
    Tag *tag = tags[entry];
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
  const std::string objectName = displayName(name);
  const Vector corners[2] = {{-hx, -hy, -hz}, {hx, hy, hz}};
  extendExtent(exporter.report.lightExtent, object->getMg(), corners, 2);

  exporter.sceneApi()->beginObject(objectName.c_str(), 1);
  exporter.sceneApi()->beginGeometry("triangles");
  sceneattr::setArray(*exporter.sceneApi(), "vertices", ValueKind::Float3, vertices, 6);
  sceneattr::setArray(*exporter.sceneApi(), "normals", ValueKind::Float3, vertices, 6);
  sceneattr::setArray(*exporter.sceneApi(), "triangles", ValueKind::Int, triangles, 24);
  exporter.sceneApi()->endGeometry();

  exporter.sceneApi()->beginMaterial(objectName.c_str(), 1);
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

void exportHairCurves(ExporterState &exporter, Object *object, TextureTagList tags) {
  if (!object)
    return;
  Host *services = hostapi::host();
  HairLibrary *library = services ? services->hairLibrary() : nullptr;
  const CString name(object->getName().getCStringCopy(4));
  const std::string objectName = displayName(name.get());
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

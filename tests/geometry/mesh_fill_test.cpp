// The mesh fill on its own, from a mesh source to a part's arrays, and the
// scratch prefault through the host's parallel work service.
#include "c4dmeshfill.h"

#include "memhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using hostapi::Polygon;
using hostapi::Vector;

namespace {

// Two quadrangles and a triangle sharing points, met out of order.
struct SmallMesh {
  std::vector<Vector> points{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}};
  std::vector<Polygon> polygons{{1, 4, 5, 2}, {0, 1, 2, 3}, {3, 2, 5, 5}};
  MeshSource source() const {
    MeshSource mesh;
    mesh.polygons = polygons.data();
    mesh.polygonCount = static_cast<std::int32_t>(polygons.size());
    mesh.points = points.data();
    mesh.pointCount = static_cast<std::int32_t>(points.size());
    mesh.quadCount = 2;
    return mesh;
  }
};

TEST(MeshFill, WeldsVerticesInTheOrderMetAndSplitsQuadrangles) {
  const SmallMesh small;
  MeshSource mesh = small.source();
  std::vector<std::pair<std::int32_t, std::int32_t>> uvReads;
  mesh.uvw = [&](std::int32_t first, std::int32_t count, hostapi::UVWCorners *out) {
    uvReads.emplace_back(first, count);
    for (std::int32_t i = 0; i < count; ++i)
      out[i].a = {double(first + i), 0.5, 0};
  };
  mesh.uvwCount = 2; // the triangle has none
  MeshBuffers buffers;
  std::vector<std::uint8_t> flags(3, 0);
  Assignment assignment{flags.data()};
  const PartShape shape = shapePart(mesh, 0, 2, nullptr, assignment);
  EXPECT_EQ(shape.triangles, 5);
  EXPECT_EQ(shape.corners, 11);
  EXPECT_EQ(shape.normals, NormalSource::None);
  std::vector<double> progress;
  const PartFill::Progress record = [&](double f) { progress.push_back(f); };
  {
    PartFill fill(mesh, shape, buffers, assignment);
    const float *vertices = fill.vertices(record);
    ASSERT_EQ(fill.vertexCount(), 6);
    // Points 1, 4, 5, 2 of the first polygon come first.
    EXPECT_EQ(std::vector<float>(vertices, vertices + 6), (std::vector<float>{1, 0, 0, 2, 0, 0}));
    EXPECT_EQ(progress.back(), 1.0);
    // The corner indices count from each polygon's first corner.
    const std::int32_t *corners = fill.cornerIndices({});
    EXPECT_EQ(std::vector<std::int32_t>(corners, corners + 15),
              (std::vector<std::int32_t>{0, 3, 1, 2, 1, 3, 4, 7, 5, 6, 5, 7, 8, 10, 9}));
    const float *uvs = fill.uvs({});
    // One read for the two polygons that have coordinates.
    EXPECT_EQ(uvReads, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 2}}));
    EXPECT_EQ(uvs[2 * 4], 1.0f); // the second polygon's first corner
    EXPECT_EQ(uvs[2 * 8], 0.0f); // the triangle: (0, 0)
    EXPECT_EQ(assignment.count, 0);
    progress.clear();
    const std::int32_t *triangles = fill.triangles(record);
    // a, d, b and c, b, d; then the next quadrangle; the triangle reversed.
    EXPECT_EQ(std::vector<std::int32_t>(triangles, triangles + 15),
              (std::vector<std::int32_t>{0, 3, 1, 2, 1, 3, 4, 5, 0, 3, 0, 5, 5, 2, 3}));
    EXPECT_EQ(progress.back(), 1.0);
  }
  EXPECT_EQ(assignment.count, 3);
  EXPECT_EQ(assignment.quads, 2);
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{1, 1, 1}));
  // The vertex map is all -1 again for the next part.
  for (std::int32_t v : buffers.vertexMap)
    EXPECT_EQ(v, -1);
}

TEST(MeshFill, AFailedProgressLeavesTheWorkingStateReady) {
  const SmallMesh small;
  const MeshSource mesh = small.source();
  MeshBuffers buffers;
  std::vector<std::uint8_t> flags(3, 0);
  Assignment assignment{flags.data()};
  const PartShape shape = shapePart(mesh, 0, 2, nullptr, assignment);
  struct Stop {};
  EXPECT_THROW(
      {
        PartFill fill(mesh, shape, buffers, assignment);
        fill.vertices([](double) { throw Stop{}; });
      },
      Stop);
  for (std::int32_t v : buffers.vertexMap)
    EXPECT_EQ(v, -1);
}

TEST(MeshFill, ASelectionTakesOnlyItsCandidatesNotYetAssigned) {
  const SmallMesh small;
  MeshSource mesh = small.source();
  std::vector<hostapi::Vector32> normals(12, {0, 0, 1});
  normals[4 * 0 + 2] = {0, 1, 0};
  mesh.cornerNormals = normals.data();
  std::vector<std::uint8_t> flags{0, 1, 0}, candidates{1, 1, 0};
  Assignment assignment{flags.data(), 1, 1};
  const PartShape shape = shapePart(mesh, 0, 1, candidates.data(), assignment);
  EXPECT_EQ(shape.polygons, 1);
  EXPECT_EQ(shape.normals, NormalSource::Host); // not the whole object
  MeshBuffers buffers;
  {
    PartFill fill(mesh, shape, buffers, assignment);
    fill.vertices({});
    EXPECT_EQ(fill.vertexCount(), 4);
    const float *own = fill.normals({});
    EXPECT_EQ(std::vector<float>(own + 6, own + 9), (std::vector<float>{0, 1, 0}));
    fill.triangles({});
  }
  EXPECT_EQ(flags, (std::vector<std::uint8_t>{1, 1, 0}));
  // Every polygon of an object of quadrangles only takes the host's array.
  std::vector<Polygon> quads{small.polygons[0], small.polygons[1]};
  mesh.polygons = quads.data();
  mesh.polygonCount = 2;
  std::vector<std::uint8_t> none(2, 0);
  EXPECT_EQ(shapePart(mesh, 0, 1, nullptr, Assignment{none.data()}).normals,
            NormalSource::HostArray);
}

// A part of every polygon of an object of quadrangles only fills its corner
// indices and triangles in pieces through the host's service: the same
// arrays as polygon by polygon (the same part taken as a selection of all).
TEST(MeshFill, WholeQuadranglesInPiecesGiveTheArraysOfPolygonByPolygon) {
  constexpr int kSide = 250; // 62,500 quadrangles: several pieces
  std::vector<Vector> points;
  std::vector<Polygon> polygons;
  for (int y = 0; y <= kSide; ++y)
    for (int x = 0; x <= kSide; ++x)
      points.push_back({double(x), double(y), 0});
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const int a = y * (kSide + 1) + x;
      polygons.push_back({a + kSide + 1, a, a + 1, a + kSide + 2});
    }
  MeshSource mesh;
  mesh.polygons = polygons.data();
  mesh.polygonCount = static_cast<std::int32_t>(polygons.size());
  mesh.points = points.data();
  mesh.pointCount = static_cast<std::int32_t>(points.size());
  mesh.quadCount = mesh.polygonCount;
  memhost::MemHost host;
  const hostapi::FunctionTable table{21000, 0, &host};
  hostapi::setFunctionTable(&table);
  const std::vector<std::uint8_t> all(polygons.size(), 1);
  std::vector<std::int32_t> arrays[2][2];
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "as a selection");
    std::vector<std::uint8_t> flags(polygons.size(), 0);
    Assignment assignment{flags.data()};
    const PartShape shape =
        shapePart(mesh, 0, mesh.polygonCount - 1, whole ? nullptr : all.data(), assignment);
    EXPECT_EQ(shape.wholeQuads, whole);
    MeshBuffers buffers;
    PartFill fill(mesh, shape, buffers, assignment);
    fill.vertices({});
    const std::int32_t *corners = fill.cornerIndices({});
    arrays[whole][0].assign(corners, corners + shape.indexCount());
    std::vector<double> progress;
    const std::int32_t *triangles = fill.triangles([&](double f) { progress.push_back(f); });
    arrays[whole][1].assign(triangles, triangles + shape.indexCount());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(assignment.count, mesh.polygonCount);
    EXPECT_EQ(assignment.quads, mesh.polygonCount);
    EXPECT_TRUE(std::all_of(flags.begin(), flags.end(), [](std::uint8_t f) { return f == 1; }));
  }
  EXPECT_TRUE(arrays[1][0] == arrays[0][0]);
  EXPECT_TRUE(arrays[1][1] == arrays[0][1]);
  EXPECT_GT(host.parallelCalls(), 0);
  hostapi::setFunctionTable(nullptr);
}

// The prefault changes no byte, works in pieces through the host's service
// (or on the calling thread without a host), and leaves small blocks alone;
// so does the prefault begun, whose work the caller waits for.
TEST(MeshFill, ThePrefaultGoesThroughTheHostsServiceAndKeepsEveryByte) {
  struct CountingHost : memhost::MemHost {
    std::size_t calls = 0, pieces = 0;
    void parallelFor(std::size_t count, const hostapi::ParallelBody &body) override {
      ++calls;
      pieces += count;
      MemHost::parallelFor(count, body);
    }
    std::unique_ptr<hostapi::ParallelWork> parallelBegin(std::size_t count,
                                                         hostapi::ParallelBody body) override {
      ++calls;
      pieces += count;
      return MemHost::parallelBegin(count, std::move(body));
    }
  };
  CountingHost counting;
  const hostapi::FunctionTable table{21000, 0, &counting};
  struct Case {
    const char *name;
    const hostapi::FunctionTable *table;
    std::size_t bytes, offset;
    std::size_t calls;
  };
  const Case cases[] = {
      {"no host", nullptr, 9u << 20, 0, 0},
      {"host, a block of 9 MiB at an odd place", &table, 9u << 20, 3, 1},
      {"host, a block below 1 MiB", &table, (1u << 20) - 1, 0, 0},
  };
  for (const bool begun : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (begun ? ", begun" : ""));
      counting.calls = counting.pieces = 0;
      hostapi::setFunctionTable(c.table);
      std::vector<unsigned char> block(c.bytes + c.offset);
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 7);
      const std::vector<unsigned char> before = block;
      if (begun) {
        std::unique_ptr<hostapi::ParallelWork> work =
            beginPrefault(block.data() + c.offset, c.bytes);
        EXPECT_EQ(work != nullptr, c.calls > 0);
        if (work)
          work->wait();
      } else {
        prefaultScratch(block.data() + c.offset, c.bytes);
      }
      EXPECT_TRUE(block == before);
      EXPECT_EQ(counting.calls, c.calls);
      if (c.calls) {
        EXPECT_EQ(counting.pieces, 4u);
      }
    }
  }
  hostapi::setFunctionTable(nullptr);
}

} // namespace

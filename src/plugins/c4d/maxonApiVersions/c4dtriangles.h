// Mesh extraction (one scene object per material part), lights as emissive
// octahedra, and hair objects as curve sets.
#pragma once

#include "c4dmaterials.h"
#include "c4dstructure.h"
#include "hostapi.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

class Exporter;

// Storage of the big scratch arrays: the heap's, but elements are
// default-initialized, so growing a buffer does not write memory that the
// translator then fills (a fresh process pays the first touch of each page
// once, not twice). Marking these blocks for huge pages was measured slower
// on the development machine: in a fresh process the kernel first has to
// assemble the 2 MiB pages.
template <class T> struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U> BulkAllocator(const BulkAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T *p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <class U, class... Args> void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  template <class U> bool operator==(const BulkAllocator<U> &) const noexcept { return true; }
};

template <class T> using BulkVector = std::vector<T, BulkAllocator<T>>;

// Scratch arrays of the mesh translator, owned by the exporter and reused
// with their capacity for every part.
struct MeshBuffers {
  BulkVector<float> vertices;
  BulkVector<float> normals;
  BulkVector<float> uvs;
  BulkVector<std::int32_t> triangles;
  BulkVector<std::int32_t> trianglesNorm;
  BulkVector<std::int32_t> trianglesUv;

  // The mesh translator grows these buffers to the largest part it has met
  // and counts what each part fills, so that a part never pays for zeroing
  // memory it then overwrites; their sizes are therefore no part's counts.
  //
  // Working state of the mesh translator, kept here so that it too is reused
  // with its capacity: host point index -> vertex index of the current part
  // (-1 when not yet met), the points met in the current part, and per
  // polygon flags for the polygons already emitted and the candidates of the
  // current part. clear() leaves them alone.
  BulkVector<std::int32_t> vertexMap;
  BulkVector<std::int32_t> partPoints;
  BulkVector<std::uint8_t> assigned;
  BulkVector<std::uint8_t> candidates;

  void clear() {
    vertices.clear();
    normals.clear();
    uvs.clear();
    triangles.clear();
    trianglesNorm.clear();
    trianglesUv.clear();
  }
};

// `progressShare`: the part of the progress range the mesh accounts for,
// starting at the exporter's `progressValue`. Parts of at least
// kPartProgressPolygons polygons show their way through it on the host's
// status bar (0: no reports); the scene output is the same either way.
constexpr std::int32_t kPartProgressPolygons = 100000;
void exportPolygonObject(Exporter &exporter, hostapi::Object *object, TextureTagList tags,
                         float progressShare = 0);
void exportLight(Exporter &exporter, const char *name, hostapi::Object *object);
void exportHairCurves(Exporter &exporter, hostapi::Object *object, TextureTagList tags);

// The mesh fill: the arrays of one part of a polygon object (welded
// vertices, triangles, per-corner texture coordinates and normals, corner
// indices) from a mesh source. It reads no host object and calls no scene
// API: the mesh translator (c4dtriangles) reads the host into a MeshSource,
// sizes and sends the part, and hands the fill what it reads in between.
// Everything here runs on the thread that calls it.
#pragma once

#include "hostapi.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Faults a new block of 1 MiB or more in, as writes would, without changing a
// byte: in a few pieces of work through the host's parallel work service
// (hostapi::Host::parallelFor), on the calling thread alone where there is no
// host. A no-op for smaller blocks and where the system cannot.
void prefaultScratch(void *block, std::size_t bytes) noexcept;
// The same, begun through the host's service (hostapi::Host::parallelBegin)
// and left to run while the caller goes on: the work under way, to be waited
// for before the block is touched or freed; null when nothing is left to
// wait for.
std::unique_ptr<hostapi::ParallelWork> beginPrefault(void *block, std::size_t bytes);

// Storage of the big scratch arrays: the heap's, but elements are
// default-initialized, so growing a buffer does not write memory that the
// fill then writes, and a big block is faulted in as it is allocated
// (prefaultScratch).
template <class T> struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U> BulkAllocator(const BulkAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) {
    T *block = std::allocator<T>().allocate(n);
    prefaultScratch(block, n * sizeof(T));
    return block;
  }
  void deallocate(T *p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <class U, class... Args> void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  template <class U> bool operator==(const BulkAllocator<U> &) const noexcept { return true; }
};

template <class T> using BulkVector = std::vector<T, BulkAllocator<T>>;

// The texture coordinates of the polygons [first, first + count), all below
// the source's `uvwCount`, read by the caller into `out` (for the host, from
// the object's UVW tag).
using UvwReader =
    std::function<void(std::int32_t first, std::int32_t count, hostapi::UVWCorners *out)>;

// What one polygon object offers to its parts, as read from the host.
struct MeshSource {
  const char *name = nullptr; // null when the object has no name
  const hostapi::Polygon *polygons = nullptr;
  std::int32_t polygonCount = 0;
  const hostapi::Vector *points = nullptr;
  std::int32_t pointCount = 0;
  UvwReader uvw;             // empty: no texture coordinates
  std::int32_t uvwCount = 0; // polygons `uvw` has coordinates for; the others get (0, 0)
  bool zeroNormals = false;  // zero normals per corner (the object has a normal tag)
  const hostapi::Vector32 *cornerNormals = nullptr; // four per polygon, or null
  std::int64_t quadCount = 0;                       // polygons with c != d
};

// The fill's arrays and working state, reused with their capacity for every
// part: the arrays grow to the largest part met and a part fills only its
// counts of them, so that no part pays for zeroing memory it overwrites.
// A part's arrays are filled one at a time, each right before it is sent,
// so that they share one buffer, `arrays`, of 32-bit elements (floats or
// integers): the vertices, the normals, the corner indices, the texture
// coordinates, the corner indices again and the triangles, each in the
// place of the one before. A new buffer is faulted in as far as the
// vertices reach at once and beyond them while the vertices are filled and
// sent. Working state: host point -> vertex of the current part (-1
// when not yet met, all -1 between parts), the part's points, and per
// polygon flags for the polygons already emitted and the candidates of the
// current part.
struct MeshBuffers {
  std::unique_ptr<std::int32_t[]> arrays; // elements uninitialized
  std::size_t arraysSize = 0;

  BulkVector<std::int32_t> vertexMap;
  BulkVector<std::int32_t> partPoints;
  BulkVector<std::uint8_t> assigned;
  BulkVector<std::uint8_t> candidates;
  std::vector<hostapi::UVWCorners> uvwRun; // a run of texture coordinates read from the source
};

// The polygons of an object already emitted, with their number and the
// number of quadrangles among them.
struct Assignment {
  std::uint8_t *flags = nullptr; // one per polygon
  std::int64_t count = 0;
  std::int64_t quads = 0;
};

// Where the normals of a part come from: none; zero vectors (a normal tag);
// the host's corner normals copied corner by corner; or the host's array
// itself, when the part is every polygon of an object of quadrangles only, so
// that its corner normals are exactly the host's, in the host's order.
enum class NormalSource { None, Zero, Host, HostArray };

// One part: every polygon in [first, last] that is a candidate (all of them
// when `candidates` is null) and not yet assigned, in ascending order.
struct PartShape {
  std::int32_t first = 0, last = -1;
  const std::uint8_t *candidates = nullptr;
  std::int64_t polygons = 0, quads = 0;
  std::int64_t corners = 0, triangles = 0; // 3 polygons + quads, polygons + quads
  NormalSource normals = NormalSource::None;
  bool uvs = false;
  // Every polygon of an object of quadrangles only: polygon i's corner
  // indices and triangles lie at 6 (i - first), so that they are filled in
  // pieces through the host's parallel work service.
  bool wholeQuads = false;

  // Normals the fill writes itself (not the host's array as it is).
  bool ownNormals() const { return normals == NormalSource::Zero || normals == NormalSource::Host; }
  std::size_t cornerCount() const { return static_cast<std::size_t>(corners); }
  std::size_t indexCount() const { return 3 * static_cast<std::size_t>(triangles); }
};

// Counts the part and picks its normals.
PartShape shapePart(const MeshSource &mesh, std::int32_t first, std::int32_t last,
                    const std::uint8_t *candidates, const Assignment &assignment);

// The fill of one part, array by array, in the order the scene takes them:
// vertices() first, triangles() last, the others in between as the part has
// them (normals() only for normals of its own, PartShape::ownNormals). Each
// returns the array in `buffers`, valid until the next call (see
// MeshBuffers). The vertices are the host points in the
// order their first corner is met. `progress`, when given, is called on this
// thread with the fraction of that array done, a few dozen times; what it
// throws ends the array, and the destructor leaves the working state ready
// for the next part. triangles() marks the part's polygons assigned.
class PartFill {
public:
  using Progress = std::function<void(double)>;
  PartFill(const MeshSource &mesh, const PartShape &shape, MeshBuffers &buffers,
           Assignment &assignment);
  ~PartFill();
  PartFill(const PartFill &) = delete;
  PartFill &operator=(const PartFill &) = delete;

  const float *vertices(const Progress &progress);
  std::int32_t vertexCount() const { return vertexCount_; }
  const float *normals(const Progress &progress);
  const std::int32_t *cornerIndices(const Progress &progress);
  const float *uvs(const Progress &progress);
  const std::int32_t *triangles(const Progress &progress);

private:
  template <class Body> void forEachPolygon(const Progress &progress, Body &&body);
  // For a part of whole quadrangles: body(from, to) for pieces of the
  // polygons [first, last] through the host's service, kSteps rounds of
  // pieces with progress.
  template <class Body> void forEachPiece(const Progress &progress, const Body &body);
  // Waits for the fault of the arrays' buffer beyond the vertices.
  void settle();

  const MeshSource &mesh_;
  const PartShape &shape_;
  MeshBuffers &buffers_;
  Assignment &assignment_;
  std::int32_t vertexCount_ = 0;
  std::unique_ptr<hostapi::ParallelWork> fault_;
};

// The mesh fill (see c4dmeshfill.h).
#include "c4dmeshfill.h"

#include "pagefault.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace hostapi;

namespace {

// A block's pieces of 2 MiB in four shares of work: more shares at once
// only meet at the kernel's lock of the address space. The pieces start at
// the block's first page boundary, so that no page falls between two of
// them.
class PrefaultShares {
public:
  static constexpr std::size_t kSmallest = 1u << 20;

  PrefaultShares(void *block, std::size_t bytes) {
    constexpr std::uintptr_t kPage = 4096;
    const auto from = reinterpret_cast<std::uintptr_t>(block);
    first_ = (from + kPage - 1) & ~(kPage - 1);
    end_ = from + bytes;
    pieces_ = end_ > first_ ? (end_ - first_ + kPiece - 1) / kPiece : 0;
    shares_ = std::min(kShares, pieces_);
  }
  std::size_t shares() const { return shares_; }
  void fault(std::size_t share) const {
    for (std::size_t i = share; i < pieces_; i += shares_) {
      const std::uintptr_t at = first_ + i * kPiece;
      if (!faultInPages(reinterpret_cast<void *>(at), std::min<std::uintptr_t>(kPiece, end_ - at)))
        return;
    }
  }

private:
  static constexpr std::size_t kPiece = 2u << 20, kShares = 4;
  std::uintptr_t first_ = 0, end_ = 0;
  std::size_t pieces_ = 0, shares_ = 0;
};

} // namespace

void prefaultScratch(void *block, std::size_t bytes) noexcept {
  if (bytes < PrefaultShares::kSmallest)
    return;
  const PrefaultShares shares(block, bytes);
  const ParallelBody share = [&shares](std::size_t s) { shares.fault(s); };
  if (Host *h = host()) {
    h->parallelFor(shares.shares(), share);
  } else {
    for (std::size_t s = 0; s < shares.shares(); ++s)
      share(s);
  }
}

std::unique_ptr<ParallelWork> beginPrefault(void *block, std::size_t bytes) {
  if (bytes < PrefaultShares::kSmallest)
    return nullptr;
  const PrefaultShares shares(block, bytes);
  if (Host *h = host())
    return h->parallelBegin(shares.shares(), [shares](std::size_t s) { shares.fault(s); });
  for (std::size_t s = 0; s < shares.shares(); ++s)
    shares.fault(s);
  return nullptr;
}

namespace {

// The progress of a big array's fill in steps: kSteps reports.
constexpr int kSteps = 25;
// Polygons whose texture coordinates are read from the source at a time.
constexpr std::int32_t kUvwRun = 256;

// Room for at least `n` elements at the start of a scratch buffer (see
// MeshBuffers); a buffer that grows keeps nothing of its earlier contents.
template <class T> T *room(BulkVector<T> &buffer, std::size_t n) {
  if (buffer.size() < n) {
    buffer = BulkVector<T>();
    buffer.resize(n);
  }
  return buffer.data();
}

// The part's arrays share one buffer of 32-bit elements, written as floats
// or as integers, one array at a time.
static_assert(sizeof(float) == sizeof(std::int32_t));
float *asFloats(std::int32_t *elements) {
  return reinterpret_cast<float *>(elements);
}

static_assert(sizeof(Vector32) == 3 * sizeof(float), "corner normals are packed float triples");

void putVertex(float *vertices, std::int32_t vertex, const Vector &p) {
  float *v = vertices + 3 * static_cast<std::size_t>(vertex);
  v[0] = static_cast<float>(p.x);
  v[1] = static_cast<float>(p.y);
  v[2] = static_cast<float>(p.z);
}

float *putUv(float *out, const Vector &uv) {
  out[0] = static_cast<float>(uv.x);
  out[1] = static_cast<float>(uv.y);
  return out + 2;
}

// The two triangles of the quadrangle a, b, c, d, split along b-d into
// a, d, b and c, b, d.
void putQuadSplit(std::int32_t *six, std::int32_t a, std::int32_t b, std::int32_t c,
                  std::int32_t d) {
  six[0] = a;
  six[1] = d;
  six[2] = b;
  six[3] = c;
  six[4] = b;
  six[5] = d;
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
  shape.wholeQuads = wholeQuadObject;
  return shape;
}

PartFill::PartFill(const MeshSource &mesh, const PartShape &shape, MeshBuffers &buffers,
                   Assignment &assignment)
    : mesh_(mesh), shape_(shape), buffers_(buffers), assignment_(assignment) {
  const std::size_t maxVertices =
      static_cast<std::size_t>(std::min<std::int64_t>(mesh.pointCount, shape.corners));
  const std::size_t corners = shape.cornerCount();
  if (buffers.vertexMap.size() < static_cast<std::size_t>(mesh.pointCount)) {
    buffers.vertexMap = BulkVector<std::int32_t>();
    buffers.vertexMap.resize(static_cast<std::size_t>(mesh.pointCount), -1);
  }
  room(buffers.partPoints, maxVertices);
  const std::size_t vertexElements = 3 * maxVertices;
  const std::size_t elements = std::max({vertexElements, shape.ownNormals() ? 3 * corners : 0,
                                         shape.uvs ? 2 * corners : 0, shape.indexCount()});
  if (buffers.arraysSize < elements) {
    buffers.arrays.reset();
    buffers.arraysSize = 0;
    buffers.arrays.reset(new std::int32_t[elements]);
    buffers.arraysSize = elements;
    // The vertices' piece now, the rest while the vertices are filled and
    // sent.
    std::int32_t *block = buffers.arrays.get();
    prefaultScratch(block, sizeof(std::int32_t) * vertexElements);
    fault_ =
        beginPrefault(block + vertexElements, sizeof(std::int32_t) * (elements - vertexElements));
  }
}

void PartFill::settle() {
  if (fault_) {
    fault_->wait();
    fault_.reset();
  }
}

PartFill::~PartFill() {
  settle();
  std::int32_t *map = buffers_.vertexMap.data();
  const std::int32_t *points = buffers_.partPoints.data();
  for (std::int32_t v = 0; v < vertexCount_; ++v)
    map[points[v]] = -1;
}

// Calls body(i) for every polygon i of the part, in ascending order: in one
// step, or in kSteps with progress.
template <class Body> void PartFill::forEachPolygon(const Progress &progress, Body &&body) {
  const std::uint8_t *assigned = assignment_.flags;
  const std::uint8_t *candidates = shape_.candidates;
  const std::int32_t first = shape_.first, last = shape_.last;
  const std::int64_t range = static_cast<std::int64_t>(last) - first + 1;
  const std::int64_t step = progress ? (range + kSteps - 1) / kSteps : range;
  for (std::int64_t stepFirst = first; stepFirst <= last; stepFirst += step) {
    const std::int32_t stepLast =
        static_cast<std::int32_t>(std::min<std::int64_t>(last, stepFirst + step - 1));
    for (std::int32_t i = static_cast<std::int32_t>(stepFirst); i <= stepLast; ++i) {
      if ((candidates && !candidates[i]) || assigned[i])
        continue;
      body(i);
    }
    if (progress)
      progress(static_cast<double>(stepLast - first + 1) / static_cast<double>(range));
  }
}

template <class Body> void PartFill::forEachPiece(const Progress &progress, const Body &body) {
  // Pieces of at least 16,384 polygons, at most 8 to a round.
  constexpr std::int64_t kLeast = 16384, kPieces = 8;
  const std::int64_t first = shape_.first,
                     range = static_cast<std::int64_t>(shape_.last) - first + 1;
  const std::int64_t rounds = progress ? kSteps : 1;
  const std::int64_t step = (range + rounds - 1) / rounds;
  Host *h = host();
  for (std::int64_t roundFirst = first; roundFirst < first + range; roundFirst += step) {
    const std::int64_t roundEnd = std::min(first + range, roundFirst + step);
    const std::int64_t pieces =
        std::clamp<std::int64_t>((roundEnd - roundFirst) / kLeast, 1, h ? kPieces : 1);
    if (pieces == 1) {
      // One piece (every small part): no work to hand out.
      body(static_cast<std::int32_t>(roundFirst), static_cast<std::int32_t>(roundEnd));
    } else {
      const std::int64_t each = (roundEnd - roundFirst + pieces - 1) / pieces;
      const ParallelBody piece = [&](std::size_t p) {
        const std::int64_t from = roundFirst + static_cast<std::int64_t>(p) * each;
        const std::int64_t to = std::min(roundEnd, from + each);
        if (from < to)
          body(static_cast<std::int32_t>(from), static_cast<std::int32_t>(to));
      };
      h->parallelFor(static_cast<std::size_t>(pieces), piece);
    }
    if (progress)
      progress(static_cast<double>(roundEnd - first) / static_cast<double>(range));
  }
}

const float *PartFill::vertices(const Progress &progress) {
  std::int32_t *map = buffers_.vertexMap.data();
  std::int32_t *points = buffers_.partPoints.data();
  float *out = asFloats(buffers_.arrays.get());
  const Polygon *polygons = mesh_.polygons;
  const Vector *source = mesh_.points;
  // The count is kept where the destructor finds it, also when the fill
  // ends early.
  std::int32_t count = vertexCount_;
  struct Keep {
    std::int32_t &to;
    const std::int32_t &from;
    ~Keep() { to = from; }
  } keep{vertexCount_, count};
  auto meet = [&](std::int32_t point) {
    if (map[point] < 0) {
      map[point] = count;
      points[count] = point;
      putVertex(out, count, source[point]);
      ++count;
    }
  };
  forEachPolygon(progress, [&](std::int32_t i) {
    const Polygon &p = polygons[i];
    meet(p.a);
    meet(p.b);
    meet(p.c);
    if (p.c != p.d)
      meet(p.d);
  });
  return out;
}

const float *PartFill::normals(const Progress &progress) {
  settle();
  float *out = asFloats(buffers_.arrays.get());
  if (shape_.normals == NormalSource::Zero) {
    // An object with a normal tag: zero vectors.
    std::memset(out, 0, sizeof(Vector32) * shape_.cornerCount());
    if (progress)
      progress(1.0);
    return out;
  }
  // The host's corner normals of each polygon, which lie in corner order at
  // 4 i.
  float *at = out;
  const Vector32 *normals = mesh_.cornerNormals;
  const Polygon *polygons = mesh_.polygons;
  forEachPolygon(progress, [&](std::int32_t i) {
    const int n = polygons[i].c == polygons[i].d ? 3 : 4;
    std::memcpy(at, normals + 4 * static_cast<std::size_t>(i), sizeof(Vector32) * n);
    at += 3 * n;
  });
  return out;
}

// The UV and the normal indices of the corners, triangle by triangle,
// counted from the polygon's first corner: a, c, b for a triangle (its
// winding reversed), a, d, b and c, b, d for a quadrangle.
const std::int32_t *PartFill::cornerIndices(const Progress &progress) {
  settle();
  std::int32_t *out = buffers_.arrays.get();
  if (shape_.wholeQuads) {
    const std::int32_t first = shape_.first;
    forEachPiece(progress, [out, first](std::int32_t from, std::int32_t to) {
      for (std::int32_t i = from; i < to; ++i) {
        const std::int32_t base = 4 * (i - first);
        putQuadSplit(out + 6 * static_cast<std::size_t>(i - first), base, base + 1, base + 2,
                     base + 3);
      }
    });
    return out;
  }
  std::int32_t *at = out;
  std::int32_t base = 0;
  const Polygon *polygons = mesh_.polygons;
  forEachPolygon(progress, [&](std::int32_t i) {
    if (polygons[i].c == polygons[i].d) {
      at[0] = base;
      at[1] = base + 2;
      at[2] = base + 1;
      at += 3;
      base += 3;
      return;
    }
    putQuadSplit(at, base, base + 1, base + 2, base + 3);
    at += 6;
    base += 4;
  });
  return out;
}

const float *PartFill::uvs(const Progress &progress) {
  settle();
  float *out = asFloats(buffers_.arrays.get());
  float *at = out;
  const Polygon *polygons = mesh_.polygons;
  // The coordinates come from the source in runs of polygons; those beyond
  // its count get (0, 0).
  std::vector<UVWCorners> &runBuffer = buffers_.uvwRun;
  if (runBuffer.size() < static_cast<std::size_t>(kUvwRun))
    runBuffer.resize(kUvwRun);
  UVWCorners *run = runBuffer.data();
  std::int32_t runFirst = 0, runCount = 0;
  const UVWCorners none{};
  forEachPolygon(progress, [&](std::int32_t i) {
    const UVWCorners *uv = &none;
    if (i < mesh_.uvwCount) {
      if (i - runFirst >= runCount || i < runFirst) {
        runFirst = i;
        runCount = std::min(kUvwRun, mesh_.uvwCount - i);
        mesh_.uvw(runFirst, runCount, run);
      }
      uv = &run[i - runFirst];
    }
    at = putUv(at, uv->a);
    at = putUv(at, uv->b);
    at = putUv(at, uv->c);
    if (polygons[i].c != polygons[i].d)
      at = putUv(at, uv->d);
  });
  return out;
}

const std::int32_t *PartFill::triangles(const Progress &progress) {
  settle();
  std::int32_t *out = buffers_.arrays.get();
  std::int32_t *at = out;
  const std::int32_t *map = buffers_.vertexMap.data();
  const Polygon *polygons = mesh_.polygons;
  std::uint8_t *assigned = assignment_.flags;
  if (shape_.wholeQuads) {
    const std::int32_t first = shape_.first;
    forEachPiece(progress,
                 [out, map, polygons, assigned, first](std::int32_t from, std::int32_t to) {
                   for (std::int32_t i = from; i < to; ++i) {
                     assigned[i] = 1;
                     const Polygon &p = polygons[i];
                     std::int32_t *six = out + 6 * static_cast<std::size_t>(i - first);
                     putQuadSplit(six, map[p.a], map[p.b], map[p.c], map[p.d]);
                   }
                 });
    assignment_.count += shape_.polygons;
    assignment_.quads += shape_.quads;
    return out;
  }
  std::int64_t count = 0, quads = 0;
  // The part's polygons are assigned step by step, as the steps end (with
  // progress; without, all at the end).
  Progress counted;
  if (progress)
    counted = [&](double fraction) {
      assignment_.count += count;
      assignment_.quads += quads;
      count = quads = 0;
      progress(fraction);
    };
  forEachPolygon(counted, [&](std::int32_t i) {
    assigned[i] = 1;
    ++count;
    const Polygon &p = polygons[i];
    const std::int32_t a = map[p.a], b = map[p.b], c = map[p.c];
    if (p.c == p.d) {
      // Winding reversed: a, c, b.
      at[0] = a;
      at[1] = c;
      at[2] = b;
      at += 3;
      return;
    }
    ++quads;
    putQuadSplit(at, a, b, c, map[p.d]);
    at += 6;
  });
  assignment_.count += count;
  assignment_.quads += quads;
  return out;
}

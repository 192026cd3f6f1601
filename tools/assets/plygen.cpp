// plygen: writes a binary little-endian PLY grid of quadrangles with normals
// and texture coordinates, for the big-mesh benchmark.
//
//   plygen QUADS OUT.ply
//
// The grid has as many rows as columns (QUADS is rounded to the nearest
// square), lies in the x-y plane with a gentle wave in z, and shares its
// points between neighbouring quadrangles.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeAll(std::FILE *f, const void *data, std::size_t bytes) {
  return std::fwrite(data, 1, bytes, f) == bytes;
}

int fail(const char *what, const char *path) {
  std::fprintf(stderr, "plygen: %s \"%s\": %s\n", what, path, std::strerror(errno));
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plygen QUADS OUT.ply\n");
    return 2;
  }
  char *end = nullptr;
  const double wanted = std::strtod(argv[1], &end);
  if (end == argv[1] || *end != 0 || !(wanted >= 1) || wanted > 1e9) {
    std::fprintf(stderr, "plygen: QUADS must be a number from 1 to 1e9, not \"%s\"\n", argv[1]);
    return 2;
  }
  const auto side = static_cast<std::uint32_t>(std::llround(std::sqrt(wanted)));
  const std::uint32_t n = side < 1 ? 1 : side;
  const std::uint64_t points = std::uint64_t(n + 1) * (n + 1);
  const std::uint64_t quads = std::uint64_t(n) * n;

  std::FILE *f = std::fopen(argv[2], "wb");
  if (!f)
    return fail("cannot create", argv[2]);
  std::string header = "ply\nformat binary_little_endian 1.0\n"
                       "comment grid of quadrangles for the big-mesh benchmark\n"
                       "element vertex " +
                       std::to_string(points) +
                       "\nproperty float x\nproperty float y\nproperty float z\n"
                       "property float nx\nproperty float ny\nproperty float nz\n"
                       "property float s\nproperty float t\n"
                       "element face " +
                       std::to_string(quads) +
                       "\nproperty list uchar int vertex_indices\nend_header\n";
  bool ok = writeAll(f, header.data(), header.size());

  // One row at a time keeps the generator small in memory.
  std::vector<float> row(std::size_t(n + 1) * 8);
  const float step = 1.0f / float(n);
  for (std::uint32_t j = 0; ok && j <= n; ++j) {
    for (std::uint32_t i = 0; i <= n; ++i) {
      const float u = float(i) * step, v = float(j) * step;
      const float k = 6.2831853f * 4.0f;
      const float z = 0.02f * std::sin(k * u) * std::cos(k * v);
      const float dzdu = 0.02f * k * std::cos(k * u) * std::cos(k * v);
      const float dzdv = -0.02f * k * std::sin(k * u) * std::sin(k * v);
      const float len = std::sqrt(dzdu * dzdu + dzdv * dzdv + 1.0f);
      float *p = &row[std::size_t(i) * 8];
      p[0] = u;
      p[1] = v;
      p[2] = z;
      p[3] = -dzdu / len;
      p[4] = -dzdv / len;
      p[5] = 1.0f / len;
      p[6] = u;
      p[7] = v;
    }
    ok = writeAll(f, row.data(), row.size() * sizeof(float));
  }

  // 17 bytes per face: the corner count, then four 32-bit indices.
  std::vector<unsigned char> faces(std::size_t(n) * 17);
  for (std::uint32_t j = 0; ok && j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::int32_t a = std::int32_t(j * (n + 1) + i);
      const std::int32_t idx[4] = {a, a + 1, a + 1 + std::int32_t(n + 1), a + std::int32_t(n + 1)};
      unsigned char *q = &faces[std::size_t(i) * 17];
      q[0] = 4;
      std::memcpy(q + 1, idx, sizeof idx);
    }
    ok = writeAll(f, faces.data(), faces.size());
  }
  if (!ok) {
    const int saved = errno;
    std::fclose(f);
    errno = saved;
    return fail("cannot write", argv[2]);
  }
  if (std::fclose(f) != 0)
    return fail("cannot close", argv[2]);
  std::printf("%s: %llu quadrangles, %llu points\n", argv[2], (unsigned long long)quads,
              (unsigned long long)points);
  return 0;
}

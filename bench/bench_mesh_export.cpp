// Mesh export against a plain write of the same bytes, in one warm process:
// one polygon object of 1,000,000 quadrangles (a 1000 x 1000 grid) with a UVW
// tag and host normals is exported into a file through the text scene writer
// with binary arrays on a descriptor, as an Export writes it; then the file's
// bytes are written again with write(2) in 1 MiB pieces into another file.
// Both runs alternate in every iteration and the counter "ratio" is export
// time over write time, measured in the same run: the median export time
// over the median write time. A user's export is a fresh process and pays
// for first touches of memory this one has warm: scripts/bench_big_mesh.sh
// measures that.
#include "LightFactory.h"
#include "c4dloader.h"
#include "c4dtriangles.h"
#include "kelScene_api_file.h"
#include "kelSceneapi_oo.h"
#include "memhost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kGrid = 1000; // quadrangles per side

// Writes the bytes with write(2) in pieces of the writer's size.
bool writePieces(int fd, const char *data, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, std::min(n, kelScene_api_file::kWritePiece));
    if (done <= 0)
      return false;
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// The file factory's output (the writer on a descriptor, binary arrays),
// without its header and without the temporary file, fsync and rename with
// which it protects the user's earlier file.
class PlainFileFactory : public kel::LightFactory {
public:
  explicit PlainFileFactory(const std::string &path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw std::runtime_error("cannot open " + path);
  }
  ~PlainFileFactory() override { releaseApi(); }
  kelScene_api *createApi() override {
    if (!writer_)
      writer_ = std::make_unique<kelScene_api_file>(fd_, true);
    return writer_.get();
  }
  void writeHeader(kel::kelSceneapi_oo &) override {}
  void releaseApi() override {
    writer_.reset();
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  std::unique_ptr<kelScene_api_file> writer_;
};

memhost::MemObject &buildGrid(memhost::MemDocument &doc) {
  memhost::MemObject &object = doc.addObject(hostapi::kObjectPolygon, "Grid");
  std::vector<hostapi::Vector> points;
  points.reserve((kGrid + 1) * (kGrid + 1));
  for (int y = 0; y <= kGrid; ++y)
    for (int x = 0; x <= kGrid; ++x)
      points.push_back({x * 0.01, y * 0.01, 0.001 * ((x * 7 + y * 3) % 11)});
  std::vector<hostapi::Polygon> polygons;
  std::vector<memhost::UVWCorners32> uvw;
  std::vector<hostapi::Vector32> normals;
  polygons.reserve(kGrid * kGrid);
  uvw.reserve(kGrid * kGrid);
  normals.reserve(4 * kGrid * kGrid);
  auto uv = [](int x, int y) { return hostapi::Vector32{x / float(kGrid), y / float(kGrid), 0}; };
  for (int y = 0; y < kGrid; ++y) {
    for (int x = 0; x < kGrid; ++x) {
      const int a = y * (kGrid + 1) + x;
      polygons.push_back({a, a + 1, a + kGrid + 2, a + kGrid + 1});
      uvw.push_back({uv(x, y), uv(x + 1, y), uv(x + 1, y + 1), uv(x, y + 1)});
      for (int corner = 0; corner < 4; ++corner)
        normals.push_back({0.01f * corner, 0.02f, 0.99f});
    }
  }
  object.setPoints(std::move(points));
  object.setPolygons(std::move(polygons));
  object.setCornerNormals(std::move(normals));
  object.addTag(hostapi::kTagUVW, "UVW").setUVW(std::move(uvw));
  return object;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void exportOnce(Exporter &exporter, memhost::MemObject &object, const std::string &path) {
  PlainFileFactory factory(path);
  kel::kelSceneapi_oo wrapper(factory);
  exporter.wrapper = &wrapper;
  exportPolygonObject(exporter, &object, TextureTagList{nullptr});
  exporter.wrapper = nullptr;
  factory.releaseApi();
}

void BM_MeshExport(benchmark::State &state) {
  memhost::MemDocument doc;
  memhost::MemObject &object = buildGrid(doc);
  Exporter exporter;
  exporter.document = &doc;
  const auto folder = std::filesystem::temp_directory_path();
  const std::string exportPath = (folder / "bench_mesh_export.vdx").string();
  const std::string plainPath = (folder / "bench_mesh_export.plain").string();

  // One export first: the bytes the plain write repeats, and warm buffers.
  exportOnce(exporter, object, exportPath);
  std::string bytes;
  {
    std::ifstream in(exportPath, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Every timed run starts on an empty target with no dirty pages pending,
  // so that neither run pays for the write-back of the other.
  auto settle = [](const std::string &path) {
    std::filesystem::remove(path);
    ::sync();
  };
  std::vector<double> exportTimes, plainTimes;
  for (auto _ : state) {
    settle(exportPath);
    auto start = std::chrono::steady_clock::now();
    exportOnce(exporter, object, exportPath);
    const double exported = secondsSince(start);

    settle(plainPath);
    start = std::chrono::steady_clock::now();
    const int fd = ::open(plainPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writePieces(fd, bytes.data(), bytes.size())) {
      state.SkipWithError("cannot write the plain output file");
      break;
    }
    ::close(fd);
    const double plain = secondsSince(start);

    state.SetIterationTime(exported);
    exportTimes.push_back(exported);
    plainTimes.push_back(plain);
  }
  // Medians: one iteration disturbed by the rest of the machine does not move
  // them.
  auto median = [](std::vector<double> v) {
    if (v.empty())
      return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
  };
  const double exportMedian = median(exportTimes), plainMedian = median(plainTimes);
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["triangles"] =
      static_cast<double>(exporter.report.triangles) / static_cast<double>(exportTimes.size() + 1);
  state.counters["export_ms"] = 1e3 * exportMedian;
  state.counters["write_ms"] = 1e3 * plainMedian;
  state.counters["ratio"] = plainMedian > 0 ? exportMedian / plainMedian : 0;
  std::filesystem::remove(exportPath);
  std::filesystem::remove(plainPath);
}

BENCHMARK(BM_MeshExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

} // namespace

BENCHMARK_MAIN();

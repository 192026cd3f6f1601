// The text scene writer's binary arrays against a plain write, in one warm
// process: a geometry block with 4,000,000 float triples and 12,000,000
// integers is written through setAttribute into a file (the writer on a
// descriptor, as an Export writes), and the same array bytes are written
// with write(2) in 1 MiB pieces into another file. Both run in every
// iteration (in alternating order) and the counter "ratio_to_write" is the
// writer's time over the plain write's time, measured in the same run.
#include "kelScene_api_file.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kTriples = 4000000;
constexpr std::size_t kInts = 12000000;

using Clock = std::chrono::steady_clock;

struct Data {
  std::vector<float> points;
  std::vector<std::int32_t> indices;
  std::vector<char> plain; // the same bytes, contiguous, for the plain write
  Data() : points(3 * kTriples), indices(kInts) {
    for (std::size_t i = 0; i < points.size(); ++i)
      points[i] = static_cast<float>(i % 1000) * 0.25f;
    for (std::size_t i = 0; i < indices.size(); ++i)
      indices[i] = static_cast<std::int32_t>((i * 7) % kTriples);
    const std::size_t pointBytes = points.size() * sizeof(float);
    const std::size_t indexBytes = indices.size() * sizeof(std::int32_t);
    plain.resize(pointBytes + indexBytes);
    std::memcpy(plain.data(), points.data(), pointBytes);
    std::memcpy(plain.data() + pointBytes, indices.data(), indexBytes);
  }
};

// A new file, as an Export writes into one: the file of the iteration before
// is removed first (outside the timing). Truncating it instead would time the
// file system's release of its blocks and, on ext4, the write-back it starts
// on close of a file that was truncated and written again.
int openFresh(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot open " + path);
  return fd;
}

double writeScene(const Data &data, const std::string &path) {
  ::unlink(path.c_str());
  const auto start = Clock::now();
  const int fd = openFresh(path);
  {
    kelScene_api_file writer(fd, true);
    ArrayRef points{data.points.data(), static_cast<std::uint32_t>(kTriples)};
    ArrayRef indices{data.indices.data(), static_cast<std::uint32_t>(kInts)};
    writer.beginGeometry("triangles");
    writer.setAttribute("points", arrayOf(ValueKind::Float3), &points);
    writer.setAttribute("triangles", arrayOf(ValueKind::Int), &indices);
    writer.endGeometry();
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double writePlain(const Data &data, const std::string &path) {
  ::unlink(path.c_str());
  const auto start = Clock::now();
  const int fd = openFresh(path);
  const char *at = data.plain.data();
  for (std::size_t left = data.plain.size(); left > 0;) {
    const ssize_t done = ::write(fd, at, std::min(left, kelScene_api_file::kWritePiece));
    if (done <= 0)
      throw std::runtime_error("cannot write " + path);
    at += done;
    left -= static_cast<std::size_t>(done);
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SceneWriterBinaryArrays(benchmark::State &state) {
  static const Data data;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_scene_writer_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenePath = (dir / "scene.vdx").string();
  const std::string plainPath = (dir / "plain.bin").string();

  double writerTime = 0, plainTime = 0;
  bool writerFirst = true;
  for (auto _ : state) {
    double w, p;
    if (writerFirst) {
      w = writeScene(data, scenePath);
      p = writePlain(data, plainPath);
    } else {
      p = writePlain(data, plainPath);
      w = writeScene(data, scenePath);
    }
    writerFirst = !writerFirst;
    writerTime += w;
    plainTime += p;
    state.SetIterationTime(w);
  }
  state.counters["ratio_to_write"] = plainTime > 0 ? writerTime / plainTime : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.plain.size()));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SceneWriterBinaryArrays)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

BENCHMARK_MAIN();

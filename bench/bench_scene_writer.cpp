// The text scene writer's binary arrays against a plain fwrite: a geometry
// block with 4,000,000 float triples and 12,000,000 integers is written
// through setAttribute into a file, and the same array bytes are written
// with one fwrite into another file. Both run in every iteration (in
// alternating order) and the counter "ratio_to_fwrite" is the writer's time
// over the fwrite's time, measured in the same run.
#include "kelScene_api_file.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::size_t kTriples = 4000000;
constexpr std::size_t kInts = 12000000;
constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;

using Clock = std::chrono::steady_clock;

struct Data {
  std::vector<float> points;
  std::vector<std::int32_t> indices;
  std::vector<char> plain; // the same bytes, contiguous, for the one fwrite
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

std::FILE *openBuffered(const std::string &path, std::vector<char> &buffer) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    throw std::runtime_error("cannot open " + path);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  return file;
}

double writeScene(const Data &data, const std::string &path, std::vector<char> &buffer) {
  const auto start = Clock::now();
  std::FILE *file = openBuffered(path, buffer);
  {
    kelScene_api_file writer(file, true);
    ArrayRef points{data.points.data(), static_cast<std::uint32_t>(kTriples)};
    ArrayRef indices{data.indices.data(), static_cast<std::uint32_t>(kInts)};
    writer.beginGeometry("triangles");
    writer.setAttribute("points", arrayOf(ValueKind::Float3), &points);
    writer.setAttribute("triangles", arrayOf(ValueKind::Int), &indices);
    writer.endGeometry();
  }
  std::fclose(file);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double writePlain(const Data &data, const std::string &path, std::vector<char> &buffer) {
  const auto start = Clock::now();
  std::FILE *file = openBuffered(path, buffer);
  std::fwrite(data.plain.data(), 1, data.plain.size(), file);
  std::fclose(file);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SceneWriterBinaryArrays(benchmark::State &state) {
  static const Data data;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_scene_writer_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenePath = (dir / "scene.vdx").string();
  const std::string plainPath = (dir / "plain.bin").string();
  std::vector<char> buffer(kStreamBuffer);

  double writerTime = 0, fwriteTime = 0;
  bool writerFirst = true;
  for (auto _ : state) {
    double w, p;
    if (writerFirst) {
      w = writeScene(data, scenePath, buffer);
      p = writePlain(data, plainPath, buffer);
    } else {
      p = writePlain(data, plainPath, buffer);
      w = writeScene(data, scenePath, buffer);
    }
    writerFirst = !writerFirst;
    writerTime += w;
    fwriteTime += p;
    state.SetIterationTime(w);
  }
  state.counters["ratio_to_fwrite"] = fwriteTime > 0 ? writerTime / fwriteTime : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.plain.size()));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SceneWriterBinaryArrays)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

BENCHMARK_MAIN();

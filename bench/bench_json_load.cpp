// The JSON document load against the JSON library's own parse of the same
// bytes, each in a fresh process as a user's host program runs it:
//
//   bench_json_load [--runs N] [--dir DIR] [DOCUMENT...]
//
// Without documents it writes four into DIR (default: a temporary folder,
// removed afterwards): 1,000,000 top-level objects; a scene of 10,000 cubes
// (points, quadrangles, a UVW tag and a texture tag each) with 10,000
// materials referred to by name; one track of 200,000 keys written as
// objects; a grid mesh of 250,000 quadrangles with a UVW tag. For each document the two programs
// alternate N times (default 5): "load" reads the file with memhost::loadDocumentFile, "parse"
// reads it into a string and calls nlohmann::json::parse. Each run is a child process; its wall
// time is taken from start to exit, its peak memory from the kernel's accounting of the child
// (maximum resident set). Printed per document: medians with min and max, the ratio of the medians,
// and the peak memory of the load over the file's size, as measured and net of the peak of a
// process that loads an empty document.
#include "memhost_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string readAll(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ------------------------------------------------------------- the children

int childLoad(const char *path) {
  memhost::LoadResult r = memhost::loadDocumentFile(path);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    return 1;
  }
  return 0;
}

int childParse(const char *path) {
  const std::string text = readAll(path);
  const nlohmann::json j = nlohmann::json::parse(text);
  return j.is_object() ? 0 : 1;
}

// ------------------------------------------------------------- documents

void writeObjects(const fs::path &file, int count) {
  std::ofstream out(file, std::ios::binary);
  out << "{\n  \"version\": 1,\n  \"objects\": [\n";
  for (int i = 0; i < count; ++i)
    out << (i ? ",\n" : "") << "    {\"type\": \"null\", \"name\": \"Object " << i
        << "\", \"position\": [" << i % 1000 << ", " << i / 1000 << ", 0]}";
  out << "\n  ]\n}\n";
}

void writeScene(const fs::path &file, int cubes) {
  std::ofstream out(file, std::ios::binary);
  out << "{\n  \"version\": 1,\n  \"materials\": [\n";
  for (int i = 0; i < cubes; ++i)
    out << (i ? ",\n" : "") << "    {\"type\": \"standard\", \"name\": \"Material " << i
        << "\", \"channels\": {\"color\": true}, \"params\": {\"color\": [" << (i % 10) / 10.0
        << ", 0.5, 0.25], \"brightness\": 1}}";
  out << "\n  ],\n  \"objects\": [\n";
  for (int i = 0; i < cubes; ++i) {
    out << (i ? ",\n" : "") << "    {\"type\": \"polygon\", \"name\": \"Cube " << i
        << "\", \"position\": [" << (i % 100) * 150 << ", 0, " << (i / 100) * 150 << "],\n"
        << "     \"points\": [[-50, -50, -50], [50, -50, -50], [50, 50, -50], [-50, 50, -50], "
           "[-50, -50, 50], [50, -50, 50], [50, 50, 50], [-50, 50, 50]],\n"
        << "     \"polygons\": [[0, 1, 2, 3], [5, 4, 7, 6], [4, 0, 3, 7], [1, 5, 6, 2], "
           "[3, 2, 6, 7], [4, 5, 1, 0]],\n"
        << "     \"tags\": [{\"type\": \"uvw\", \"uvw\": [";
    for (int p = 0; p < 6; ++p)
      out << (p ? ", " : "") << "[[0, 0], [1, 0], [1, 1], [0, 1]]";
    out << "]},\n              {\"type\": \"texture\", \"material\": \"Material " << i << "\"}]}";
  }
  out << "\n  ]\n}\n";
}

void writeMesh(const fs::path &file, int side) {
  std::ofstream out(file, std::ios::binary);
  out << "{\n  \"version\": 1,\n  \"objects\": [{\"type\": \"polygon\", \"name\": \"Grid\",\n"
         "    \"points\": [";
  for (int y = 0; y <= side; ++y)
    for (int x = 0; x <= side; ++x)
      out << (x || y ? ", " : "") << "[" << x * 0.5 << ", " << y * 0.25 << ", 0]";
  out << "],\n    \"polygons\": [";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int a = y * (side + 1) + x;
      out << (x || y ? ", " : "") << "[" << a << ", " << a + 1 << ", " << a + side + 2 << ", "
          << a + side + 1 << "]";
    }
  out << "],\n    \"tags\": [{\"type\": \"uvw\", \"uvw\": [";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side,
                   d = 1.0 / side;
      out << (x || y ? ", " : "") << "[[" << u << ", " << v << "], [" << u + d << ", " << v
          << "], [" << u + d << ", " << v + d << "], [" << u << ", " << v + d << "]]";
    }
  out << "]}]}]\n}\n";
}

void writeKeys(const fs::path &file, int keys) {
  std::ofstream out(file, std::ios::binary);
  out << "{\n  \"version\": 1,\n  \"objects\": [{\"type\": \"null\", \"name\": \"Animated\", "
         "\"tracks\": [{\"name\": \"Position . X\", \"desc\": [\"position\", \"x\"], \"keys\": [\n";
  for (int i = 0; i < keys; ++i)
    out << (i ? ",\n" : "") << "    {\"time\": [" << i << ", 30], \"value\": " << (i % 100) * 0.5
        << "}";
  out << "\n  ]}]}]\n}\n";
}

// ------------------------------------------------------------- measuring

struct Sample {
  double seconds = 0;
  double peakBytes = 0;
};

Sample runChild(const std::string &self, const char *mode, const std::string &file) {
  const char *argv[] = {self.c_str(), mode, file.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_json_load: %s %s failed\n", mode, file.c_str());
    std::exit(1);
  }
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return s;
}

struct Stats {
  double median, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "load") == 0)
    return childLoad(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0)
    return childParse(argv[2]);

  int runs = 5;
  fs::path dir;
  std::vector<std::string> documents;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "usage: bench_json_load [--runs N] [--dir DIR] [DOCUMENT...]\n");
      return 2;
    } else
      documents.push_back(arg);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const bool scratch = dir.empty();
  if (scratch)
    dir = fs::temp_directory_path() / ("bench_json_load_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string empty = (dir / "empty.json").string();
  std::ofstream(empty) << "{}";
  if (documents.empty()) {
    const fs::path objects = dir / "objects_1000000.json", scene = dir / "scene_10000.json",
                   keys = dir / "keys_200000.json", mesh = dir / "mesh_250000.json";
    writeObjects(objects, 1000000);
    writeScene(scene, 10000);
    writeKeys(keys, 200000);
    writeMesh(mesh, 500);
    documents = {objects.string(), scene.string(), keys.string(), mesh.string()};
  }

  double loadCpus[3] = {};
  if (::getloadavg(loadCpus, 3) < 0)
    loadCpus[0] = -1;
  std::printf("%ld cores, load average %.2f; %d interleaved runs per program, fresh processes\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), loadCpus[0], runs);

  std::vector<double> emptyPeaks;
  for (int r = 0; r < runs; ++r)
    emptyPeaks.push_back(runChild(self, "load", empty).peakBytes);
  const double baseline = stats(emptyPeaks).median;
  std::printf("baseline: a process loading an empty document peaks at %.1f MB\n\n", baseline / 1e6);
  std::printf("%-22s %9s | %-26s | %-26s | %6s | %s\n", "document", "MB", "load s (median min-max)",
              "parse s (median min-max)", "ratio", "load peak / file size (net of baseline)");

  for (const std::string &doc : documents) {
    const double size = static_cast<double>(fs::file_size(doc));
    std::vector<double> loadTimes, parseTimes, loadPeaks;
    for (int r = 0; r < runs; ++r) {
      // Alternate which goes first, so neither always meets a warm cache.
      const bool loadFirst = r % 2 == 0;
      Sample a = runChild(self, loadFirst ? "load" : "parse", doc);
      Sample b = runChild(self, loadFirst ? "parse" : "load", doc);
      const Sample &load = loadFirst ? a : b, &parse = loadFirst ? b : a;
      loadTimes.push_back(load.seconds);
      parseTimes.push_back(parse.seconds);
      loadPeaks.push_back(load.peakBytes);
    }
    const Stats l = stats(loadTimes), p = stats(parseTimes), m = stats(loadPeaks);
    std::printf("%-22s %9.1f | %7.3f (%7.3f-%7.3f) | %7.3f (%7.3f-%7.3f) | %6.2f | %.2f (%.2f)\n",
                fs::path(doc).filename().c_str(), size / 1e6, l.median, l.min, l.max, p.median,
                p.min, p.max, l.median / p.median, m.median / size, (m.median - baseline) / size);
  }
  if (scratch)
    fs::remove_all(dir);
  return 0;
}

// assetload: the seconds one load of an asset file takes, for the load
// benchmark (tools/assets/bench_load.sh), each run a fresh process as a
// user's is.
//
//   assetload library MODEL   the asset library's read alone (as the importer
//                             reads, validation included), no document
//   assetload import MODEL    the importer: read in a child process, the
//                             document built here
//   assetload here MODEL      the importer reading in this process
//
// Prints "seconds S" (and, for the importer, "read R convert C"); exit 1
// when the file is refused.
#include "asset_rules.h"
#include "assetimport.h"
#include "scene_read.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "library") != 0 && std::strcmp(argv[1], "import") != 0 &&
                    std::strcmp(argv[1], "here") != 0)) {
    std::fprintf(stderr, "usage: assetload library|import|here MODEL\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (std::strcmp(argv[1], "library") == 0) {
    Assimp::Importer importer;
    assetimport::configureImporter(importer);
    const bool ok = assetimport::readModel(importer, argv[2]).scene != nullptr;
    std::printf("seconds %.4f\n", seconds());
    return ok ? 0 : 1;
  }
  assetimport::ImportOptions options;
  options.isolate = std::strcmp(argv[1], "import") == 0;
  const assetimport::ImportResult r = assetimport::importAsset(argv[2], options);
  std::printf("seconds %.4f\nread %.4f convert %.4f\n", seconds(), r.stats.readSeconds,
              r.stats.convertSeconds);
  if (!r.ok())
    std::fprintf(stderr, "%s\n", r.error.c_str());
  return r.ok() ? 0 : 1;
}

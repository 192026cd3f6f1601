// The plugin library starts no thread of its own: an export of a big mesh,
// whose scratch buffers are faulted in through the host's parallel work
// service, creates no thread while the service runs its work on the calling
// thread. Every thread the process creates goes through pthread_create,
// counted here: this executable's definition comes first for the library
// loaded with dlopen.
#include "files.h"
#include "memhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<int> threadsCreated{0};
} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  threadsCreated.fetch_add(1);
  return create(thread, attr, start, arg);
}

namespace {

// The in-memory host, with its parallel work done in order on the calling
// thread: what a host without workers may do.
struct SerialHost : memhost::MemHost {
  int pieces = 0;
  void parallelFor(std::size_t count, const hostapi::ParallelBody &body) override {
    for (std::size_t i = 0; i < count; ++i, ++pieces)
      body(i);
  }
  std::unique_ptr<hostapi::ParallelWork> parallelBegin(std::size_t count,
                                                       hostapi::ParallelBody body) override {
    return Host::parallelBegin(count, std::move(body)); // through parallelFor, done at once
  }
};

class PluginThreads : public ::testing::Test {
protected:
  void SetUp() override {
    handle_ = dlopen(PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    entry_ = reinterpret_cast<hostapi::EntryFunction>(dlsym(handle_, "c4d_main"));
    ASSERT_NE(entry_, nullptr);
    // A grid of 400,000 quadrangles with texture coordinates and corner
    // normals: part buffers of several MiB each.
    constexpr int kSide = 632;
    std::vector<hostapi::Vector> points;
    std::vector<hostapi::Polygon> polygons;
    for (int y = 0; y <= kSide; ++y)
      for (int x = 0; x <= kSide; ++x)
        points.push_back({double(x), double(y), 0});
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const int a = y * (kSide + 1) + x;
        polygons.push_back({a, a + 1, a + kSide + 2, a + kSide + 1});
      }
    memhost::MemObject &grid = doc_.addObject(hostapi::kObjectPolygon, "Grid");
    grid.setPoints(points).setPolygons(polygons);
    grid.setCornerNormals(std::vector<hostapi::Vector32>(4 * polygons.size(), {0, 0, 1}));
    grid.addTag(hostapi::kTagUVW, "UVW")
        .setUVW(std::vector<memhost::UVWCorners32>(polygons.size(),
                                                   {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
  }
  void TearDown() override {
    if (handle_)
      dlclose(handle_);
  }

  // Starts the plugin on `host`, runs Export into `path` and ends the
  // plugin; the threads created while the command ran (-1: it failed).
  int exportWith(memhost::MemHost &host, const std::string &path) {
    hostapi::FunctionTable table{21000, 0, &host};
    if (entry_(1, const_cast<char *>("/plugins/trevask/libtrevask.so"), &table, nullptr) != 1 ||
        entry_(2, nullptr, nullptr, nullptr) != 1)
      return -1;
    hostapi::CommandData *command = host.command(1034420);
    host.answerSave(path);
    const int before = threadsCreated.load();
    const bool done = command && command->execute(&doc_, nullptr);
    const int created = threadsCreated.load() - before;
    entry_(3, nullptr, nullptr, nullptr);
    host.releaseCommands();
    host.releaseMessages();
    return done ? created : -1;
  }

  void *handle_ = nullptr;
  hostapi::EntryFunction entry_ = nullptr;
  memhost::MemDocument doc_;
};

TEST_F(PluginThreads, AnExportCreatesNoThreadOutsideTheHostsService) {
  // The count sees threads at all.
  const int before = threadsCreated.load();
  std::thread([] {}).join();
  ASSERT_EQ(threadsCreated.load(), before + 1);

  testsupport::TempDir dir;
  SerialHost serial;
  EXPECT_EQ(exportWith(serial, (dir / "serial.vdx").string()), 0);
  EXPECT_GT(serial.pieces, 0); // the buffers were faulted in through the service

  // The in-memory host's own service, on a pool of threads, gives the same
  // scene.
  memhost::MemHost pooled;
  EXPECT_GE(exportWith(pooled, (dir / "pooled.vdx").string()), 0);
  EXPECT_GT(pooled.parallelCalls(), 0);
  const std::string scene = testsupport::readFile((dir / "serial.vdx").string());
  EXPECT_GT(scene.size(), 20u << 20);
  EXPECT_TRUE(scene == testsupport::readFile((dir / "pooled.vdx").string()));
}

} // namespace

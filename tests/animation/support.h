// Shared fixture of the animation tests: an in-memory document, an exporter
// on it, and (when asked) a wrapper whose text scene writer writes to memory.
#pragma once

#include "LightFactory.h"
#include "c4dloader.h"
#include "kelScene_api_file.h"
#include "kelSceneapi_oo.h"
#include "memhost.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

namespace animtest {

// A factory whose writer writes into a memory stream, with no header.
class MemoryFactory : public kel::LightFactory {
public:
  MemoryFactory() { file_ = open_memstream(&buffer_, &size_); }
  ~MemoryFactory() override {
    releaseApi();
    if (file_)
      std::fclose(file_);
    std::free(buffer_);
  }
  kelScene_api *createApi() override {
    if (!writer_ && file_)
      writer_ = std::make_unique<kelScene_api_file>(file_, true);
    return writer_.get();
  }
  void writeHeader(kel::kelSceneapi_oo &) override {}
  void releaseApi() override { writer_.reset(); }

  // Everything written so far.
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

private:
  std::FILE *file_ = nullptr;
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<kelScene_api_file> writer_;
};

// A matrix as the writer prints the elements of a matrix array: "%g " each.
inline std::string keyText(const double *m) {
  std::string out;
  char number[64];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(number, sizeof number, "%g ", m[i]);
    out += number;
  }
  return out;
}
inline std::string keyText(const std::array<double, 16> &m) {
  return keyText(m.data());
}
// Expected matrices: exact zeros are written as 0, never as -0.
inline std::string keyText(std::initializer_list<double> m) {
  std::array<double, 16> a{};
  std::size_t i = 0;
  for (double e : m)
    a[i++] = e + 0.0;
  return keyText(a.data());
}

// The scene matrix of a pure translation.
inline std::string moveText(double x, double y, double z) {
  return keyText({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
}

struct Scene {
  memhost::MemDocument doc;
  Exporter exporter;
  MemoryFactory factory;
  std::unique_ptr<kel::kelSceneapi_oo> wrapper;
  std::size_t start = 0;

  Scene() { exporter.document = &doc; }
  // Makes the wrapper; output() then returns what follows its banner.
  void open() {
    wrapper = std::make_unique<kel::kelSceneapi_oo>(factory);
    exporter.wrapper = wrapper.get();
    start = factory.text().size();
  }
  std::string output() { return factory.text().substr(start); }
};

// A track with keys (seconds, value) and the parameter 904 set.
inline memhost::MemTrack &addTrack(memhost::MemObject &owner, std::int32_t channel,
                                   std::int32_t component, const std::string &name,
                                   std::initializer_list<std::pair<double, double>> keys) {
  memhost::MemTrack &track = owner.addTrack(channel, component, name);
  track.setInt(hostapi::kTrackEnabled, 1);
  for (const auto &[seconds, value] : keys)
    track.addKey(seconds, value);
  return track;
}

} // namespace animtest

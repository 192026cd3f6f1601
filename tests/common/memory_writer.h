// A memory stream, and a factory whose text scene writer writes into one.
// The factory needs the scene file output (target scenefile).
#pragma once

#include "LightFactory.h"
#include "kelScene_api_file.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace testsupport {

class MemoryOutput {
public:
  MemoryOutput() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryOutput() {
    if (file_)
      std::fclose(file_);
    std::free(data_);
  }
  MemoryOutput(const MemoryOutput &) = delete;
  MemoryOutput &operator=(const MemoryOutput &) = delete;

  // Null when the stream could not be opened.
  std::FILE *file() { return file_; }
  // Everything the stream received so far.
  std::string text() {
    if (!file_)
      return {};
    std::fflush(file_);
    return std::string(data_, size_);
  }

private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

// A factory whose writer writes into a memory stream, without the file's
// framing lines. Arrays are written as binary blocks unless told otherwise.
class MemoryFactory : public kel::LightFactory {
public:
  explicit MemoryFactory(bool binaryArrays = true) : binary_(binaryArrays) {}
  ~MemoryFactory() override { releaseApi(); }
  kelScene_api *createApi() override {
    if (!writer_ && out_.file())
      writer_ = std::make_unique<kelScene_api_file>(out_.file(), binary_);
    return writer_.get();
  }
  void writeHeader(kel::kelSceneapi_oo &) override {}
  void releaseApi() override { writer_.reset(); }

  // Everything written so far.
  std::string text() { return out_.text(); }

private:
  bool binary_;
  MemoryOutput out_;
  std::unique_ptr<kelScene_api_file> writer_;
};

} // namespace testsupport

// A memory stream for the writer under test, and helpers to spell binary
// blocks in expected texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class MemoryOutput {
public:
  MemoryOutput() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryOutput() {
    std::fclose(file_);
    std::free(data_);
  }
  MemoryOutput(const MemoryOutput &) = delete;
  MemoryOutput &operator=(const MemoryOutput &) = delete;

  std::FILE *file() { return file_; }
  // Everything the stream received so far.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

// The binary block: 0x01 0x02 0x03 tag, little-endian count, the bytes.
inline std::string binaryBlock(char tag, std::uint32_t count, const void *data, std::size_t bytes) {
  std::string s = "\x01\x02\x03";
  s += tag;
  for (int i = 0; i < 4; ++i)
    s += static_cast<char>((count >> (8 * i)) & 0xFF);
  s.append(static_cast<const char *>(data), bytes);
  return s;
}

// A memory stream for the writer under test, and helpers to spell binary
// blocks in expected texts.
#pragma once

#include "memory_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using testsupport::MemoryOutput;

// The binary block: 0x01 0x02 0x03 tag, little-endian count, the bytes.
inline std::string binaryBlock(char tag, std::uint32_t count, const void *data, std::size_t bytes) {
  std::string s = "\x01\x02\x03";
  s += tag;
  for (int i = 0; i < 4; ++i)
    s += static_cast<char>((count >> (8 * i)) & 0xFF);
  s.append(static_cast<const char *>(data), bytes);
  return s;
}

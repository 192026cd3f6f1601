// The scene writer's output to the system: the bytes arrive whole and in
// order whatever the sizes of the pieces and where they lie, small pieces
// reach a descriptor in whole pieces of the file, and the first failed write
// is kept with its reason.
#include "byte_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPiece = ByteOutput::kWritePiece;

// A file without a name, and what it holds.
class Unnamed {
public:
  Unnamed() {
    char name[] = "/tmp/byte_output_XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
  }
  ~Unnamed() { close(fd_); }
  int fd() const { return fd_; }
  std::size_t size() const {
    struct stat st {};
    fstat(fd_, &st);
    return static_cast<std::size_t>(st.st_size);
  }
  std::string bytes() const {
    std::string s(size(), '\0');
    EXPECT_EQ(pread(fd_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
  }

private:
  int fd_ = -1;
};

// Pieces of every kind of size, some starting a few bytes into a page (the
// writer's bounce buffer) and one over several write pieces.
std::vector<std::string> mixedPieces() {
  std::vector<std::string> pieces;
  std::size_t state = 1;
  const auto piece = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s)
      c = static_cast<char>((state = state * 6364136223846793005ULL + 1) >> 56);
    pieces.push_back(std::move(s));
  };
  for (std::size_t n : {1UL, 17UL, 4095UL, ByteOutput::kDirectWrite - 1, ByteOutput::kDirectWrite,
                        3 * kPiece + 5, 100UL, kPiece - 3, 2UL, 65536UL * 3 + 7})
    piece(n);
  for (int i = 0; i < 3000; ++i)
    piece(static_cast<std::size_t>(i % 700));
  return pieces;
}

TEST(ByteOutput, DescriptorAndStreamGetEveryByteInOrder) {
  const std::vector<std::string> pieces = mixedPieces();
  std::string all;
  for (const std::string &p : pieces)
    all += p;

  Unnamed file;
  char *memory = nullptr;
  std::size_t memorySize = 0;
  std::FILE *stream = open_memstream(&memory, &memorySize);
  ASSERT_NE(stream, nullptr);
  {
    ByteOutput toFile(file.fd());
    ByteOutput toStream(stream);
    EXPECT_TRUE(toStream.isStream());
    EXPECT_FALSE(toFile.isStream());
    // From a place a few bytes past the start of a page, too.
    std::vector<char> shifted(all.size() + 8192);
    for (std::size_t at = 0, i = 0; i < pieces.size(); at += pieces[i].size(), ++i) {
      char *from = shifted.data() + at + 24;
      std::copy(pieces[i].begin(), pieces[i].end(), from);
      toFile.write(from, pieces[i].size());
      toStream.write(pieces[i].data(), pieces[i].size());
    }
    toFile.flush();
    EXPECT_EQ(toFile.error(), 0);
    EXPECT_EQ(toStream.error(), 0);
  }
  EXPECT_TRUE(file.bytes() == all);
  std::fclose(stream);
  EXPECT_TRUE(std::string(memory, memorySize) == all);
  std::free(memory);
}

TEST(ByteOutput, SmallPiecesReachADescriptorInWholePieces) {
  Unnamed file;
  const std::string line(1000, 'x');
  {
    ByteOutput out(file.fd());
    for (int i = 0; i < 3500; ++i) {
      out.write(line.data(), line.size());
      ASSERT_EQ(file.size() % kPiece, 0u) << "after " << i + 1 << " lines";
    }
    EXPECT_EQ(file.size(), 3 * kPiece);
  }
  EXPECT_EQ(file.size(), 3500 * line.size()) << "the rest at the end";
}

TEST(ByteOutput, TheFirstFailedWriteIsKept) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ByteOutput out(full);
  const std::string big(2 * kPiece, 'b');
  out.write(big.data(), big.size());
  EXPECT_EQ(out.error(), ENOSPC);
  out.write("more", 4);
  out.flush();
  EXPECT_EQ(out.error(), ENOSPC);
  close(full);

  // Nowhere to write: the bytes are taken and nothing fails.
  ByteOutput none(-1);
  none.write(big.data(), big.size());
  none.flush();
  EXPECT_EQ(none.error(), 0);
}

} // namespace

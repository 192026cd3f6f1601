#include "byte_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPage = 4096;

// The kernel copies written bytes into the page cache at the file offset's
// place in a page. Where that place lies a few bytes after the source's
// place in its page, the copy's stores land just ahead of its loads at
// addresses that differ by a multiple of 4 KiB, which the processor takes
// for a dependency: the copy runs at half speed, a whole array long.
bool copyAliases(std::uint64_t fileOffset, const char *source) {
  const auto ahead =
      static_cast<std::size_t>((fileOffset - reinterpret_cast<std::uintptr_t>(source)) % kPage);
  return ahead != 0 && ahead < 64;
}

} // namespace

ByteOutput::ByteOutput(std::FILE *stream)
    : stream_(stream), buffer_(std::make_unique_for_overwrite<char[]>(kWritePiece + kDirectWrite)) {
}

ByteOutput::ByteOutput(int fd)
    : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kWritePiece + kDirectWrite)) {}

ByteOutput::~ByteOutput() {
  flush();
}

void ByteOutput::writeOrCollect(const char *data, std::size_t n) {
  if (n == 0 || !connected())
    return;
  if (n >= kDirectWrite) {
    flush();
    writeOut(data, n);
    return;
  }
  std::memcpy(buffer_.get() + used_, data, n);
  used_ += n;
  if (used_ >= kWritePiece)
    flushWholePieces();
}

void ByteOutput::flush() {
  if (used_ > 0 && connected())
    writeOut(buffer_.get(), used_);
  used_ = 0;
}

// Hands on what fills whole pieces of the file and keeps the rest.
void ByteOutput::flushWholePieces() {
  if (fd_ < 0) {
    flush();
    return;
  }
  const std::size_t head = kWritePiece - static_cast<std::size_t>(written_ % kWritePiece);
  if (used_ < head)
    return;
  const std::size_t whole = head + (used_ - head) / kWritePiece * kWritePiece;
  writeOut(buffer_.get(), whole);
  std::memmove(buffer_.get(), buffer_.get() + whole, used_ - whole);
  used_ -= whole;
}

// Pieces end at multiples of kWritePiece in the file. A big block whose copy
// would alias (see copyAliases) goes through a bounce buffer placed at the
// file offset's place in a page.
void ByteOutput::writeOut(const char *data, std::size_t n) {
  constexpr std::size_t kBounceLeast = 64 * 1024;
  char *bounce = nullptr; // the bounce buffer's first whole page, when it is used
  if (fd_ >= 0 && n >= kBounceLeast && copyAliases(written_, data)) {
    if (!bounce_)
      bounce_ = std::make_unique_for_overwrite<char[]>(kWritePiece + 2 * kPage);
    const auto base = reinterpret_cast<std::uintptr_t>(bounce_.get());
    bounce = bounce_.get() + (kPage - base % kPage) % kPage;
  }
  while (n > 0 && error_ == 0) {
    if (fd_ >= 0) {
      const std::size_t piece =
          std::min(n, kWritePiece - static_cast<std::size_t>(written_ % kWritePiece));
      const char *from = data;
      if (bounce) {
        char *to = bounce + static_cast<std::size_t>(written_ % kPage);
        std::memcpy(to, data, piece);
        from = to;
      }
      const ssize_t done = ::write(fd_, from, piece);
      if (done < 0) {
        if (errno != EINTR)
          error_ = errno;
        continue;
      }
      if (done == 0) {
        error_ = EIO;
        break;
      }
      data += done;
      n -= static_cast<std::size_t>(done);
      written_ += static_cast<std::uint64_t>(done);
#ifdef SYNC_FILE_RANGE_WRITE
      if (writeBackEvery_ != 0 && written_ - writingBack_ >= writeBackEvery_) {
        // Only starts the write-back; an error shows in the owner's sync.
        ::sync_file_range(fd_, static_cast<off_t>(writingBack_),
                          static_cast<off_t>(written_ - writingBack_), SYNC_FILE_RANGE_WRITE);
        writingBack_ = written_;
      }
#endif
    } else {
      const std::size_t piece = std::min(n, kWritePiece);
      errno = 0;
      if (std::fwrite(data, 1, piece, stream_) != piece)
        error_ = errno != 0 ? errno : EIO;
      data += piece;
      n -= piece;
    }
  }
}

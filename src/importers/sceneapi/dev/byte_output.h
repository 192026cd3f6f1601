// The text scene writer's output to the operating system: a descriptor
// written with write(2), or a stdio stream. Small pieces are collected in a
// buffer of one piece and go out when it is full, on flush and at the end;
// big ones go out from where they lie. On a descriptor every write(2) ends at
// a multiple of kWritePiece in the file, so a scene of many small pieces
// reaches the kernel in writes of kWritePiece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

class ByteOutput {
public:
  // The largest single write(2) (or fwrite), and the unit the writes of
  // big arrays end at in the file: one system call per MiB, and a bounded
  // copy into the page cache per call.
  static constexpr std::size_t kWritePiece = std::size_t{1} << 20;
  // From this size a piece goes out from where it lies instead of through
  // the buffer.
  static constexpr std::size_t kDirectWrite = std::size_t{1} << 16;

  // Neither is opened nor closed here; a null stream or a negative
  // descriptor takes the bytes and writes nothing.
  explicit ByteOutput(std::FILE *stream);
  explicit ByteOutput(int fd);
  // Hands on what is collected.
  ~ByteOutput();
  ByteOutput(const ByteOutput &) = delete;
  ByteOutput &operator=(const ByteOutput &) = delete;

  void write(const char *data, std::size_t n) {
    if (n < kDirectWrite && used_ + n < kWritePiece) { // the common case: collect it
      if (n != 0) // an empty piece may come with no data at all
        std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      return;
    }
    writeOrCollect(data, n);
  }
  // Room for up to kDirectWrite bytes at the end of what is collected, for
  // the caller to write a piece into; commit(end) takes the bytes from
  // room() up to end as written. Nothing else may be written in between.
  char *room() { return buffer_.get() + used_; }
  void commit(const char *end) {
    used_ = static_cast<std::size_t>(end - buffer_.get());
    if (used_ >= kWritePiece)
      flushWholePieces();
  }
  // Hands everything collected to the system (or the stream).
  void flush();
  // A stdio stream, whose own buffer takes each piece as it comes.
  bool isStream() const { return stream_ != nullptr; }
  // On a descriptor written from its start: asks the system to start writing
  // every further `bytes` out to the disk while the scene goes on (where it
  // offers that), so that a sync at the end waits only for the rest. 0 (the
  // default) leaves write-back to the system.
  void startWriteBackEvery(std::size_t bytes) { writeBackEvery_ = bytes; }
  // The system's reason (errno) for the first write that failed, or 0; after
  // it nothing more is written.
  int error() const { return error_; }

private:
  bool connected() const { return stream_ != nullptr || fd_ >= 0; }
  void writeOrCollect(const char *data, std::size_t n);
  void flushWholePieces();
  void writeOut(const char *data, std::size_t n);

  std::FILE *stream_ = nullptr;
  int fd_ = -1;
  // Bytes on their way out: used_ of them, in room for a piece and one
  // more collected piece.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
  std::size_t writeBackEvery_ = 0;
  std::uint64_t written_ = 0;      // bytes written to the descriptor
  std::uint64_t writingBack_ = 0;  // bytes whose write-back was started
  std::unique_ptr<char[]> bounce_; // see writeOut; made when first needed
};

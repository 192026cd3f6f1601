// Fuzz entry for the decoder of the asset import's wire format: any bytes
// from the reading process are applied to a document, or stop at a
// malformed message, without a crash; a finished document can be validated.
// Pieces described as lying in a shared room are checked against a room of
// two slots.
#include "wire.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The bytes as a file the decoder reads like the pipe.
  const int fd = ::memfd_create("wire", MFD_CLOEXEC);
  if (fd < 0)
    return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // A room of two slots (of zeros) for the pieces described as shared.
  static char *room =
      static_cast<char *>(::mmap(nullptr, 2 * assetimport::detail::kPiece, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (room == MAP_FAILED)
    return 0;
  assetimport::detail::SharedRoom shared{room, 2 * assetimport::detail::kPiece, -1};
  memhost::MemDocument doc;
  assetimport::detail::DocumentSink sink(doc, {});
  assetimport::ImportStats stats;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const assetimport::detail::Received got =
      assetimport::detail::receive(fd, sink, stats, deadline, 1.0, {}, shared);
  ::close(fd);
  if (got.finished && got.malformed)
    __builtin_trap();
  if (got.finished)
    (void)doc.validate();
  return 0;
}

/*
 * Prefaults a buffer's whole pages with a single madvise call where the system headers define the
 * request.
 */
#include "pagefault.h"

#include <cstdint>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace hostapi {

bool faultInPages(void *begin, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(begin);
  // The start rounds up and the end down: with 4096-byte pages, 5000 to 13000 becomes 8192 to
  // 12288.
  const std::uintptr_t first = (from + page - 1) & ~(page - 1);
  const std::uintptr_t last = (from + bytes) & ~(page - 1);
  // A range holding no whole page succeeds without a system call.
  return last <= first ||
         ::madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
  (void)begin;
  (void)bytes;
  return false;
#endif
}

} // namespace hostapi

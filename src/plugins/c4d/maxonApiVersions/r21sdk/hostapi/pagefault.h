// Faulting memory in before its first writes, for the plugin's scratch
// buffers and the host side's document arrays alike.
#pragma once

#include <cstddef>

namespace hostapi {

// Faults the whole pages inside [begin, begin + bytes) in as writes would,
// without changing a byte. False where the system cannot; the pages then
// come with their first writes, as they would without it.
bool faultInPages(void *begin, std::size_t bytes) noexcept;

} // namespace hostapi

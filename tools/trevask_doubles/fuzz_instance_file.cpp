// libFuzzer entry: any bytes as the text of a renderer's registration file.
#include "double_common.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > trevaskdouble::kMaxRegistrationSize)
    size = trevaskdouble::kMaxRegistrationSize;
  trevaskdouble::Registration registration;
  if (trevaskdouble::parseRegistration(reinterpret_cast<const char *>(data), size, registration)) {
    if (registration.processId <= 0 || registration.port < 0 || registration.port > 65535)
      __builtin_trap();
  }
  return 0;
}

// Fuzz entry for the .vdx reader: any bytes must either parse into a tree
// that can be counted and printed, or fail with an offset inside the input.
#include "vdx_print.h"
#include "vdx_reader.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const kel::vdx::ParseResult result = kel::vdx::parse(bytes);
  if (!result.ok()) {
    if (result.error.offset > size || result.error.message.empty())
      __builtin_trap();
    return 0;
  }
  const kel::vdx::Counts counts = kel::vdx::count(*result.document);
  (void)counts;
  std::ostringstream printed;
  kel::vdx::PrintOptions options;
  options.limit = 64;
  kel::vdx::printTree(printed, *result.document, options);
  for (const kel::vdx::Node *geometry : result.document->findAll(kel::vdx::Kind::Geometry))
    for (const kel::vdx::Attribute &attribute : geometry->attributes)
      (void)kel::vdx::floats(attribute.value);
  return 0;
}

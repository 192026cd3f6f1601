// Fuzz entry for the .vdx reader: any bytes must either parse into a tree
// that can be counted and printed, or fail with an offset inside the input;
// a reading without the tree must agree with the tree on all of it.
#include "vdx_print.h"
#include "vdx_reader.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

namespace {

bool same(const kel::vdx::Counts &a, const kel::vdx::Counts &b) {
  return a.groups == b.groups && a.objects == b.objects && a.geometries == b.geometries &&
         a.meshes == b.meshes && a.vertices == b.vertices && a.triangles == b.triangles &&
         a.materials == b.materials && a.shaders == b.shaders && a.cameras == b.cameras &&
         a.animations == b.animations && a.lights == b.lights && a.lightEmitters == b.lightEmitters;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const kel::vdx::ParseResult result = kel::vdx::parse(bytes);
  kel::vdx::Counter streamed;
  const std::optional<kel::vdx::ParseError> streamError = kel::vdx::read(bytes, streamed);
  if (!result.ok()) {
    if (result.error.offset > size || result.error.message.empty())
      __builtin_trap();
    // Only the tree bounds the items it keeps; any other fault is the same.
    const bool items = result.error.message.starts_with("more than ");
    if (!items && (!streamError || streamError->offset != result.error.offset ||
                   streamError->message != result.error.message))
      __builtin_trap();
    return 0;
  }
  if (streamError)
    __builtin_trap();
  const kel::vdx::Counts counts = kel::vdx::count(*result.document);
  if (!same(counts, streamed.counts()))
    __builtin_trap();
  kel::vdx::PrintOptions options;
  options.limit = 64;
  std::ostringstream printed;
  kel::vdx::printTree(printed, *result.document, options);
  std::ostringstream read;
  if (kel::vdx::printScene(read, bytes, options) || read.str() != printed.str())
    __builtin_trap();
  for (const kel::vdx::Node *geometry : result.document->findAll(kel::vdx::Kind::Geometry))
    for (const kel::vdx::Attribute &attribute : geometry->attributes)
      (void)kel::vdx::floats(attribute.value);
  return 0;
}

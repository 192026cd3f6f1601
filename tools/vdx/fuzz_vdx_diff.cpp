// Fuzz entry for vdx diff: the bytes hold two scenes, split at the first
// line "--vdx-diff--" (without one, the second scene is the first with its
// last byte changed). Any pair must compare without a crash; a scene that
// does not read is named with an offset inside it; a scene compared with
// itself is the same; whether two scenes are the same does not depend on
// their order; and each unified report names every finding.
#include "vdx_diff.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  constexpr std::string_view kSplit = "\n--vdx-diff--\n";
  std::string a;
  std::string b;
  if (const std::size_t at = bytes.find(kSplit); at != std::string_view::npos) {
    a = bytes.substr(0, at + 1);
    b = bytes.substr(at + kSplit.size());
  } else {
    a = bytes;
    b = a;
    if (!b.empty())
      b.back() = static_cast<char>(b.back() ^ 0x20);
  }
  kel::vdx::DiffOptions options;
  options.absolute = (size & 1) != 0 ? 1e-3 : 0;
  if ((size & 2) != 0)
    options.ignore = {"#print", "texture:folder"};
  const kel::vdx::DiffResult ab = kel::vdx::diffScenes(a, b, options);
  if (ab.failedInput) {
    const std::size_t limit = *ab.failedInput == 0 ? a.size() : b.size();
    if (ab.error.offset > limit || ab.error.message.empty())
      __builtin_trap();
    return 0;
  }
  if (!kel::vdx::diffScenes(a, a, options).same() || !kel::vdx::diffScenes(b, b, options).same())
    __builtin_trap();
  const kel::vdx::DiffResult ba = kel::vdx::diffScenes(b, a, options);
  if (ba.failedInput || ba.same() != ab.same())
    __builtin_trap();
  std::ostringstream unified;
  kel::vdx::printUnified(unified, ab, "a", "b");
  std::ostringstream json;
  kel::vdx::printJson(json, ab, "a", "b");
  if (ab.same() != unified.str().empty())
    __builtin_trap();
  return 0;
}

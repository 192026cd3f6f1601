// Scene text read back with our reader of the format (target vdxreader).
#pragma once

#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace testsupport {

// The parsed document; an empty node, and a failure of the running test
// naming the place, when the text does not parse.
inline kel::vdx::Node readBack(std::string_view text) {
  kel::vdx::ParseResult result = kel::vdx::parse(text);
  if (!result.ok()) {
    ADD_FAILURE() << "the scene does not read back: at byte " << result.error.offset << ": "
                  << result.error.message;
    return kel::vdx::Node();
  }
  return std::move(*result.document);
}

} // namespace testsupport

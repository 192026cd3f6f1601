// Readable rendering of a parsed .vdx tree, and the vdx command line.
#pragma once

#include "vdx_reader.h"

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::vdx {

struct PrintOptions {
  // Elements shown per array (numbers per icon or blob line); the rest is
  // summarised as "... N more".
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // Names and strings in printable ASCII only (every other byte as \xNN),
  // instead of as UTF-8 text.
  bool ascii = false;
};

// Text as print shows it: printable ASCII as it is, well-formed UTF-8 text as
// it is unless ascii is set, every other byte escaped (\n, \t, \xNN, ...);
// in quotes, the quote mark escaped too.
std::string shownText(std::string_view text, bool ascii, bool inQuotes);
// Numbers in their shortest exact form.
std::string formatDouble(double d);
std::string formatFloat(float f);

// The tree as indented text in file order, binary arrays expanded into numbers.
void printTree(std::ostream &out, const Node &document, const PrintOptions &options = {});
// The same text for the bytes of a scene, read twice without building the
// tree; a malformed scene prints nothing and gives its fault.
std::optional<ParseError> printScene(std::ostream &out, std::string_view bytes,
                                     const PrintOptions &options = {});

// The vdx command line (arguments without the program name). Returns the
// exit status: 0 done, 1 the file is malformed or unreadable, 2 bad usage.
int runTool(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
            std::ostream &err);

} // namespace kel::vdx

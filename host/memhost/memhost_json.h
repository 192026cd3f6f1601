// The JSON document format of the in-memory host (docs/document-format.md).
// A document is loaded completely or not at all: any syntax error, number
// beyond the range of a double, unknown key, wrong value type, index out of
// range, dangling reference, tree that is too deep or lack of memory refuses
// the whole document with one message that names the place
// ("file:line:column: ..." for syntax errors and numbers out of range,
// "file: /json/pointer: ..." for everything else).
#pragma once

#include "memhost.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace memhost {

// Documents larger than this are refused before they are read, unless the
// caller raises the limit.
constexpr std::uint64_t kDefaultMaxDocumentBytes = std::uint64_t{4} << 30; // 4 GiB

struct LoadOptions {
  // Defaults for the document's folder and file name when the JSON does not
  // set them. loadDocumentFile sets them from the file's own path.
  std::string folder;
  std::string fileName;
  // Longer texts are refused.
  std::uint64_t maxBytes = kDefaultMaxDocumentBytes;
};

struct LoadResult {
  std::unique_ptr<MemDocument> document; // null when refused
  std::string error;                     // why, when refused
  // What a loaded document left out, placed as errors are: a selection
  // entry that names no node of the document is dropped with a warning.
  std::vector<std::string> warnings;
  explicit operator bool() const { return document != nullptr; }
};

// Loads a file. The document's folder defaults to the absolute folder of the
// file, its name to the file's name with the extension replaced by ".c4d".
// Only a regular file of at most `maxBytes` is read (a named pipe, a device
// or a larger file is refused without reading it).
LoadResult loadDocumentFile(const std::string &path,
                            std::uint64_t maxBytes = kDefaultMaxDocumentBytes);

// Loads a text; `source` names it in messages.
LoadResult loadDocumentString(const std::string &text, const LoadOptions &options = {},
                              const std::string &source = "<string>");

} // namespace memhost

// The JSON document format of the in-memory host (docs/document-format.md).
// A document is loaded completely or not at all: any syntax error, unknown
// key, wrong value type, index out of range, dangling reference or tree that
// is too deep refuses the whole document with one message that names the
// place ("file:line:column: ..." for syntax errors, "file: /json/pointer:
// ..." for everything else).
#pragma once

#include "memhost.h"

#include <memory>
#include <string>

namespace memhost {

struct LoadOptions {
  // Defaults for the document's folder and file name when the JSON does not
  // set them. loadDocumentFile sets them from the file's own path.
  std::string folder;
  std::string fileName;
};

struct LoadResult {
  std::unique_ptr<MemDocument> document; // null when refused
  std::string error;                     // why, when refused
  explicit operator bool() const { return document != nullptr; }
};

// Loads a file. The document's folder defaults to the absolute folder of the
// file, its name to the file's name with the extension replaced by ".c4d".
LoadResult loadDocumentFile(const std::string &path);

// Loads a text; `source` names it in messages.
LoadResult loadDocumentString(const std::string &text, const LoadOptions &options = {},
                              const std::string &source = "<string>");

} // namespace memhost

// Document loaders of the host program, chosen by the file's extension.
#pragma once

#include "memhost.h"

#include <memory>
#include <string>
#include <vector>

namespace c4dhost {

// Loads a document, or returns null and says in `error` what is wrong and
// where.
using DocumentLoadFunction = std::unique_ptr<memhost::MemDocument> (*)(const std::string &path,
                                                                       std::string &error);

struct DocumentLoader {
  const char *extension; // lower case, with the dot: ".json"
  const char *what;      // for the help text
  DocumentLoadFunction load;
};

// Every loader this build has. A new document format adds its entry in
// document_loaders.cpp.
const std::vector<DocumentLoader> &documentLoaders();

// Picks the loader by extension (any case) and loads.
std::unique_ptr<memhost::MemDocument> loadDocument(const std::string &path, std::string &error);

} // namespace c4dhost

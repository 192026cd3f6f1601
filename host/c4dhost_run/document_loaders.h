// Document loaders of the host program, chosen by the file's extension.
#pragma once

#include "memhost.h"

#include <functional>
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

// Progress of a load, from 0 to 1 (asset files report it).
using LoadProgress = std::function<void(double fraction)>;

// Picks the loader by extension (any case) and loads. Asset files (any
// extension the asset library reads, or none: the library then recognises
// the format by its content) go to the asset importer. "-" reads a JSON
// document from standard input.
std::unique_ptr<memhost::MemDocument> loadDocument(const std::string &path, std::string &error,
                                                   const LoadProgress &progress = {});

} // namespace c4dhost

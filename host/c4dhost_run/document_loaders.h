// Document loaders of the host program, chosen by the file's extension.
#pragma once

#include "memhost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace c4dhost {

// Loads a document, or returns null and says in `error` what is wrong and
// where; what a loaded document left out goes to `warnings`.
using DocumentLoadFunction = std::unique_ptr<memhost::MemDocument> (*)(
    const std::string &path, std::string &error, std::vector<std::string> &warnings);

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

// What the command line says about an asset file's import: the unit
// override (centimetres per file unit, 0: the file's own) and the scene file
// the command writes (its embedded textures go beside it; empty or "-":
// none), and where the import's lines go (what it assumed, its warnings;
// unset: standard output).
struct AssetSettings {
  double unitScale = 0;
  std::string scenePath;
  std::function<void(const std::string &line)> console;
  // The document's or file's up axis ("+Z", ...), turned to +Y; empty: as
  // the file says (a JSON document: +Y).
  std::string upAxis;
};

// What a load found, for the run's report: how the document's units and up
// axis were taken, and the import's warnings with their codes.
struct LoadDetails {
  std::string kind = "json"; // "json", "asset"
  std::string unit = "centimetre";
  std::string unitSource = "the document's own unit";
  double unitFactor = 1; // centimetres per unit
  std::string upAxis = "+Y";
  bool turned = false; // a frame was put around the document for the factor or axis
  struct Warning {
    std::string code, message, object;
  };
  std::vector<Warning> warnings;
  std::vector<std::string> notes;
  std::string textureFolder; // embedded textures written there (texturesWritten > 0)
  std::size_t texturesWritten = 0;
};

// Picks the loader by extension (any case) and loads. A JSON document's
// warnings (a selection entry naming no node, left out) go to the settings'
// console as "Load warning: ..." lines. Asset files (any
// extension the asset library reads, or none: the library then recognises
// the format by its content) go to the asset importer, which prints what it
// assumed and every warning on the settings' console. "-" reads a JSON
// document from standard input.
std::unique_ptr<memhost::MemDocument> loadDocument(const std::string &path, std::string &error,
                                                   const LoadProgress &progress = {},
                                                   const AssetSettings &settings = {},
                                                   LoadDetails *details = nullptr);

// The largest document file the JSON loader reads; larger ones are refused
// before reading (default memhost::kDefaultMaxDocumentBytes).
void setMaxDocumentBytes(std::uint64_t bytes);
std::uint64_t maxDocumentBytes();

} // namespace c4dhost

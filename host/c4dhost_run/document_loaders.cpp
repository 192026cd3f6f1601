/*
 * Turns a path into an in-memory document, or into null with a message in the caller's error
 * string. The path text decides the route: "-" reads standard input as JSON, then the lower-cased
 * extension is looked up in the loader table. Builds with asset support hand what is left to the
 * asset importer, if it knows the file or there is no extension. Every other path ends in a
 * message listing the table's extensions.
 */
#include "document_loaders.h"

#include "memhost_json.h"
#ifdef C4DHOST_HAVE_ASSETS
#include "assetimport.h"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace c4dhost {

namespace {

std::unique_ptr<memhost::MemDocument> loadJson(const std::string &path, std::string &error) {
  memhost::LoadResult result = memhost::loadDocumentFile(path);
  if (!result)
    error = result.error;
  return std::move(result.document);
}

// A JSON document on standard input: no file name (it exports as
// "untitled"), the current folder as its folder.
std::unique_ptr<memhost::MemDocument> loadStandardInput(std::string &error) {
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
    text.append(buffer, n);
  // fread returns 0 both at the end of input and on a read error, so only this test keeps a
  // half-read text from being parsed.
  if (std::ferror(stdin)) {
    error = std::string("standard input: ") + std::strerror(errno);
    return nullptr;
  }
  memhost::LoadOptions options;
  if (char *cwd = ::getcwd(nullptr, 0)) {
    options.folder = cwd;
    std::free(cwd);
  }
  memhost::LoadResult result = memhost::loadDocumentString(text, options, "standard input");
  if (!result)
    error = result.error;
  return std::move(result.document);
}

// A dot counts only after the last slash: "/a.b/scene" gives an empty string, "Scene.JSON" gives
// ".json".
std::string lowerExtension(const std::string &path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return {};
  std::string ext = path.substr(dot);
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

} // namespace

const std::vector<DocumentLoader> &documentLoaders() {
  static const std::vector<DocumentLoader> loaders = {
      {".json", "in-memory host document", &loadJson},
      // Further formats (asset files through an importer) add their entry
      // here; the extension decides.
  };
  return loaders;
}

std::unique_ptr<memhost::MemDocument> loadDocument(const std::string &path, std::string &error,
                                                   const LoadProgress &progress) {
  if (path == "-")
    return loadStandardInput(error);
  const std::string ext = lowerExtension(path);
  for (const DocumentLoader &loader : documentLoaders())
    if (ext == loader.extension)
      return loader.load(path, error);
#ifdef C4DHOST_HAVE_ASSETS
  // The table was searched first, so ".json" never reaches the importer.
  if (ext.empty() || assetimport::isAssetFile(path)) {
    assetimport::ImportOptions options;
    options.progress = progress;
    assetimport::ImportResult result = assetimport::importAsset(path, options);
    error = result.error;
    return std::move(result.document);
  }
#else
  (void)progress;
#endif
  // For "x.foo" this reads: x.foo: no loader for ".foo" files (known: .json).
  error = path + ": no loader for " +
          (ext.empty() ? std::string("files without an extension") : "\"" + ext + "\" files") +
          " (known:";
  for (const DocumentLoader &loader : documentLoaders())
    error += std::string(" ") + loader.extension;
  error += ")";
  return nullptr;
}

} // namespace c4dhost

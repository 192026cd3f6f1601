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
#include <sys/stat.h>
#include <unistd.h>

namespace c4dhost {

namespace {

std::uint64_t maxBytes = memhost::kDefaultMaxDocumentBytes;

std::unique_ptr<memhost::MemDocument> loadJson(const std::string &path, std::string &error) {
  memhost::LoadResult result = memhost::loadDocumentFile(path, maxBytes);
  if (!result)
    error = result.error;
  return std::move(result.document);
}

// A JSON document on standard input: no file name (it exports as
// "untitled"), the current folder as its folder.
std::unique_ptr<memhost::MemDocument> loadStandardInput(std::string &error) {
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    text.append(buffer, n);
    if (text.size() > maxBytes) {
      error = "standard input: the document is larger than " + std::to_string(maxBytes) +
              " bytes (--max-document-size)";
      return nullptr;
    }
  }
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

void setMaxDocumentBytes(std::uint64_t bytes) {
  maxBytes = bytes;
}

std::uint64_t maxDocumentBytes() {
  return maxBytes;
}

const std::vector<DocumentLoader> &documentLoaders() {
  static const std::vector<DocumentLoader> loaders = {
      {".json", "in-memory host document", &loadJson},
      // Further formats (asset files through an importer) add their entry
      // here; the extension decides.
  };
  return loaders;
}

std::unique_ptr<memhost::MemDocument> loadDocument(const std::string &path, std::string &error,
                                                   const LoadProgress &progress,
                                                   const AssetSettings &settings) {
  if (path == "-")
    return loadStandardInput(error);
  const std::string ext = lowerExtension(path);
  for (const DocumentLoader &loader : documentLoaders())
    if (ext == loader.extension)
      return loader.load(path, error);
#ifdef C4DHOST_HAVE_ASSETS
  if (ext.empty() || assetimport::isAssetFile(path)) {
    assetimport::ImportOptions options;
    options.progress = progress;
    options.unitScale = settings.unitScale;
    // Beside a scene file; a scene on standard output or a device (or
    // none) has no folder of its own, and its textures go to the cache.
    struct stat output {};
    if (!settings.scenePath.empty() && settings.scenePath != "-" &&
        (::stat(settings.scenePath.c_str(), &output) != 0 || S_ISREG(output.st_mode)))
      options.textureFolder = assetimport::textureFolderFor(settings.scenePath);
    assetimport::ImportResult result = assetimport::importAsset(path, options);
    error = result.error;
    if (result.document) {
      // The console: what the import assumed, then every warning.
      const assetimport::ImportStats &s = result.stats;
      std::string line = "Import \"" + path + "\":";
      for (std::size_t i = 0; i < s.notes.size(); ++i)
        line += (i ? "; " : " ") + s.notes[i];
      if (s.texturesWritten > 0)
        line += "; " + std::to_string(s.texturesWritten) + " embedded texture" +
                (s.texturesWritten == 1 ? "" : "s") + " written to \"" +
                (options.textureFolder.empty() ? assetimport::defaultTextureFolder(path)
                                               : options.textureFolder) +
                "\"";
      auto print = [&settings](const std::string &text) {
        if (settings.console) {
          settings.console(text);
        } else {
          std::printf("%s\n", text.c_str());
          std::fflush(stdout);
        }
      };
      print(line + ".");
      for (const std::string &w : s.warnings)
        print("Import warning: " + w);
    }
    return std::move(result.document);
  }
#else
  (void)progress;
  (void)settings;
#endif
  error = path + ": no loader for " +
          (ext.empty() ? std::string("files without an extension") : "\"" + ext + "\" files") +
          " (known:";
  for (const DocumentLoader &loader : documentLoaders())
    error += std::string(" ") + loader.extension;
  error += ")";
  return nullptr;
}

} // namespace c4dhost

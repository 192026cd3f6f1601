/*
 * Turns a path, or - for standard input, into a document in memory, with a refusal's reason in
 * `error` and the findings in an optional details record. loadDocument looks the lower-case
 * extension up in the loader table, and a JSON result then passes through applyDocumentFrame,
 * which may wrap it in a scaling and turning null. A path that no table entry claims goes to the
 * asset importer when the build has it, or ends in an error naming the known extensions. The byte
 * limit is one variable for the whole process, so it has to be set before the load it is meant
 * for.
 */
#include "document_loaders.h"

#include "memhost_json.h"
#include "up_axis.h"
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

// Read by both the file and the standard input loader at the time of the load; the asset import is
// not given it.
std::uint64_t maxBytes = memhost::kDefaultMaxDocumentBytes;

// Has the signature of DocumentLoadFunction so that the table can hold its address. `error` is
// written on failure alone, so text already in it survives a success.
std::unique_ptr<memhost::MemDocument> loadJson(const std::string &path, std::string &error,
                                               std::vector<std::string> &warnings) {
  memhost::LoadResult result = memhost::loadDocumentFile(path, maxBytes);
  if (!result)
    error = result.error;
  warnings = std::move(result.warnings);
  return std::move(result.document);
}

// A line for the console of the settings, or standard output.
void consoleLine(const AssetSettings &settings, const std::string &text) {
  if (settings.console) {
    settings.console(text);
  } else {
    std::printf("%s\n", text.c_str());
    // Standard output is fully buffered when it is a pipe or a file; the flush keeps this line
    // ahead of later messages on standard error.
    std::fflush(stdout);
  }
}

// A JSON document on standard input: no file name (it exports as
// "untitled"), the current folder as its folder.
std::unique_ptr<memhost::MemDocument> loadStandardInput(std::string &error,
                                                        std::vector<std::string> &warnings) {
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    text.append(buffer, n);
    // Checked after each block, so endless input is given up at most one buffer (65536 bytes) past
    // the limit. A text of exactly maxBytes bytes still passes.
    if (text.size() > maxBytes) {
      error = "standard input: the document is larger than " + std::to_string(maxBytes) +
              " bytes (--max-document-size)";
      return nullptr;
    }
  }
  // fread gives 0 both at the end of the input and on a read error; without this test a text cut
  // short would be parsed as the whole document.
  if (std::ferror(stdin)) {
    error = std::string("standard input: ") + std::strerror(errno);
    return nullptr;
  }
  memhost::LoadOptions options;
  // With a null buffer getcwd allocates the memory itself, so it is freed here. If it fails, the
  // folder keeps its default and the load goes on.
  if (char *cwd = ::getcwd(nullptr, 0)) {
    options.folder = cwd;
    std::free(cwd);
  }
  memhost::LoadResult result = memhost::loadDocumentString(text, options, "standard input");
  if (!result)
    error = result.error;
  warnings = std::move(result.warnings);
  return std::move(result.document);
}

// The extension with its dot, in lower case: "a/Scene.JSON" gives ".json". A dot in a folder's
// name does not count, so "v1.2/scene" gives an empty string.
std::string lowerExtension(const std::string &path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return {};
  std::string ext = path.substr(dot);
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast to unsigned char first.
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// A JSON document's unit and up axis as the command line gives them: a
// null object at the top that scales by the factor and turns the axis to
// +Y holds everything else, as the asset import does for a model's unit.
void applyDocumentFrame(memhost::MemDocument &doc, const std::string &path,
                        const AssetSettings &settings, LoadDetails *details) {
  // Zero, the default of the settings, and negative values mean no override.
  const double factor = settings.unitScale > 0 ? settings.unitScale : 1;
  double rows[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::string up = settings.upAxis.empty() ? std::string("+Y") : settings.upAxis;
  memhost::upAxisTurn(up, rows);
  // Filled in before the early return below, so the report names the unit and axis even when no
  // frame is needed.
  if (details) {
    details->unitFactor = factor;
    if (settings.unitScale > 0) {
      details->unitSource = "--unit-scale";
      char text[64];
      std::snprintf(text, sizeof text, "%g cm", factor);
      details->unit = factor == 1 ? std::string("centimetre") : std::string(text);
    }
    details->upAxis = up;
  }
  // Nothing to scale or turn: the object tree stays as loaded, and no line is printed.
  if (factor == 1 && up == "+Y")
    return;
  std::string name = path == "-" ? std::string("untitled") : path;
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos)
    name.erase(0, slash + 1);
  // Cuts the last extension alone: "dir/scene.v2.json" names the null "scene.v2". A dot in first
  // place stays, as cutting there would leave an empty name.
  if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
    name.erase(dot);
  // Stated on the console as the asset import states a model's unit.
  char unit[96];
  if (settings.unitScale > 0)
    std::snprintf(unit, sizeof unit, "%g cm (--unit-scale), factor %g", factor, factor);
  else
    std::snprintf(unit, sizeof unit, "centimetre (the document's own), factor 1");
  const std::string line = "Load \"" + path + "\": unit: " + unit +
                           " to centimetres; up axis: " + up +
                           (up == "+Y" ? "" : " (--up-axis), turned to +Y") + ".";
  if (settings.console) {
    settings.console(line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  memhost::MemObject &frame = doc.wrapObjects(hostapi::kObjectNull, name);
  // The images of the axes: the columns of the rows, scaled.
  hostapi::Matrix m;
  // With a factor of 2.5 and the rows still the identity, v1 is (2.5, 0, 0), v2 (0, 2.5, 0) and v3
  // (0, 0, 2.5): a plain scale. A turn moves these entries to other places, with their signs.
  m.v1 = {factor * rows[0][0], factor * rows[1][0], factor * rows[2][0]};
  m.v2 = {factor * rows[0][1], factor * rows[1][1], factor * rows[2][1]};
  m.v3 = {factor * rows[0][2], factor * rows[1][2], factor * rows[2][2]};
  frame.setMatrix(m);
  if (details)
    details->turned = true;
}

} // namespace

void setMaxDocumentBytes(std::uint64_t bytes) {
  maxBytes = bytes;
}

std::uint64_t maxDocumentBytes() {
  return maxBytes;
}

// Built on the first call and kept until the program ends, so the reference stays valid for
// callers.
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
                                                   const AssetSettings &settings,
                                                   LoadDetails *details) {
  // Reset first, so a record used for an earlier load carries nothing over, even when this load
  // fails.
  if (details)
    *details = LoadDetails();
  const std::string ext = lowerExtension(path);
  std::unique_ptr<memhost::MemDocument> doc;
  std::vector<std::string> warnings;
  if (path == "-") {
    doc = loadStandardInput(error, warnings);
  } else {
    // The first entry with the extension decides; a failure in it does not lead to a try of
    // another.
    for (const DocumentLoader &loader : documentLoaders())
      if (ext == loader.extension) {
        doc = loader.load(path, error, warnings);
        break;
      }
  }
  // A failed read of standard input or of a .json file ends here too, with a null document and the
  // loader's own error, instead of falling through to the importer or the "no loader" text.
  if (doc || path == "-" || ext == ".json") {
    // What the document could do without, dropped: a line each on the
    // console, and in the report.
    for (const std::string &w : warnings) {
      consoleLine(settings, "Load warning: " + w + ".");
      if (details)
        details->warnings.push_back({"load-selection-missing", w, std::string()});
    }
    if (doc)
      applyDocumentFrame(*doc, path, settings, details);
    return doc;
  }
#ifdef C4DHOST_HAVE_ASSETS
  if (ext.empty() || assetimport::isAssetFile(path)) {
    assetimport::ImportOptions options;
    options.progress = progress;
    options.unitScale = settings.unitScale;
    options.upAxis = settings.upAxis;
    // Beside a scene file; a scene on standard output or a device (or
    // none) has no folder of its own, and its textures go to the cache.
    struct stat output {};
    // A path that stat cannot find counts as a file still to be written. One that exists and is
    // not a regular file, such as /dev/null, leaves textureFolder empty.
    if (!settings.scenePath.empty() && settings.scenePath != "-" &&
        (::stat(settings.scenePath.c_str(), &output) != 0 || S_ISREG(output.st_mode)))
      options.textureFolder = assetimport::textureFolderFor(settings.scenePath);
    assetimport::ImportResult result = assetimport::importAsset(path, options);
    error = result.error;
    if (result.document) {
      // The console: what the import assumed, then every warning.
      const assetimport::ImportStats &s = result.stats;
      std::string line = "Import \"" + path + "\":";
      // The notes follow the colon, parted by semicolons: two notes and one texture give "Import
      // "m.obj": A; B; 1 embedded texture written to "F"."
      for (std::size_t i = 0; i < s.notes.size(); ++i)
        line += (i ? "; " : " ") + s.notes[i];
      if (s.texturesWritten > 0)
        line += "; " + std::to_string(s.texturesWritten) + " embedded texture" +
                (s.texturesWritten == 1 ? "" : "s") + " written to \"" +
                (options.textureFolder.empty() ? assetimport::defaultTextureFolder(path)
                                               : options.textureFolder) +
                "\"";
      auto print = [&settings](const std::string &text) { consoleLine(settings, text); };
      print(line + ".");
      for (const std::string &w : s.warnings)
        print("Import warning: " + w);
      if (details) {
        details->kind = "asset";
        details->unit = s.unit;
        details->unitSource = s.unitSource;
        details->unitFactor = s.unitFactor;
        details->upAxis = s.upAxis;
        // True for a factor other than 1 or an axis other than +Y: a factor of 100 with +Y counts
        // although nothing was rotated.
        details->turned = !(s.unitFactor == 1 && s.upAxis == "+Y");
        details->notes = s.notes;
        // Codes and objects are matched to the warnings by index. Either list may be shorter, in
        // which case the code becomes "import-warning" and the object stays empty.
        for (std::size_t i = 0; i < s.warnings.size(); ++i)
          details->warnings.push_back(
              {i < s.warningCodes.size() ? s.warningCodes[i] : std::string("import-warning"),
               s.warnings[i], i < s.warningObjects.size() ? s.warningObjects[i] : std::string()});
        details->texturesWritten = s.texturesWritten;
        if (s.texturesWritten > 0)
          details->textureFolder = options.textureFolder.empty()
                                       ? assetimport::defaultTextureFolder(path)
                                       : options.textureFolder;
      }
    }
    // Null after a refused import, with `error` holding the importer's reason. The explicit move
    // is needed because a member of a local is not moved by a plain return.
    return std::move(result.document);
  }
#else
  (void)progress;
#endif
  // Reached when neither the table nor the importer takes the extension: "a.xyz" gives "a.xyz: no
  // loader for ".xyz" files (known: .json", then the asset extensions if built in, and the closing
  // bracket.
  error = path + ": no loader for " +
          (ext.empty() ? std::string("files without an extension") : "\"" + ext + "\" files") +
          " (known:";
  for (const DocumentLoader &loader : documentLoaders())
    error += std::string(" ") + loader.extension;
#ifdef C4DHOST_HAVE_ASSETS
  error += "; asset files:";
  for (const std::string &asset : assetimport::assetExtensions())
    error += " " + asset;
#endif
  error += ")";
  return nullptr;
}

} // namespace c4dhost

#include "preview.h"

#include "render_tool.h"
#include "safefile.h"

#include <cstdio>
#include <sys/stat.h>

namespace c4dhost {

bool writePreview(const std::string &command, const std::string &scenePath,
                  const std::string &pngPath, const std::string &documentPath) {
  if (command != "Export") {
    std::fprintf(stderr, "c4dhost_run: --preview: only Export writes a scene to show, not %s\n",
                 command.c_str());
    return false;
  }
  // The Export dialog adds the suffix to a name that lacks it.
  std::string written = scenePath;
  const std::string suffix = ".vdx";
  if (written.size() < suffix.size() ||
      written.compare(written.size() - suffix.size(), suffix.size(), suffix) != 0)
    written += suffix;
  struct stat st {};
  if (::stat(written.c_str(), &st) != 0) {
    std::fprintf(stderr, "c4dhost_run: --preview: no scene was written to %s\n", written.c_str());
    return false;
  }
  // The picture never takes the place of the document it shows.
  safefile::protectInput(documentPath, "the input document");
  std::string error;
  if (!kel::vdx::render::renderPreview(written, pngPath, error)) {
    std::fprintf(stderr, "c4dhost_run: --preview: %s\n", error.c_str());
    return false;
  }
  std::printf("Preview written to \"%s\".\n", pngPath.c_str());
  return true;
}

} // namespace c4dhost

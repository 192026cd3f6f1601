#include "preview.h"

#include "render_tool.h"

#include <cstdio>
#include <sys/stat.h>

namespace c4dhost {

bool writePreview(const std::string &command, const std::string &scenePath,
                  const std::string &pngPath) {
  if (command != "Export") {
    std::fprintf(stderr, "c4dhost_run: --preview: only Export writes a scene to show, not %s\n",
                 command.c_str());
    return false;
  }
  struct stat st {};
  if (::stat(scenePath.c_str(), &st) != 0) {
    std::fprintf(stderr, "c4dhost_run: --preview: no scene was written to %s\n", scenePath.c_str());
    return false;
  }
  std::string error;
  if (!kel::vdx::render::renderPreview(scenePath, pngPath, error)) {
    std::fprintf(stderr, "c4dhost_run: --preview: %s\n", error.c_str());
    return false;
  }
  std::printf("Preview written to \"%s\".\n", pngPath.c_str());
  return true;
}

} // namespace c4dhost

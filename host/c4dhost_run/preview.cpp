/*
 * Checks the two preview options and has the renderer draw an exported scene into a picture file.
 * The checks hand a bad value back through their error string and print nothing. writePreview
 * parses the same values again without reporting a bad one, so the checks have to come first; it
 * prints its own failures to stderr and its success to stdout.
 */
#include "preview.h"

#include "render_tool.h"
#include "safefile.h"

#include <cstdio>
#include <sys/stat.h>
#include <vector>

namespace c4dhost {

bool checkPreviewView(const std::string &name, std::string &error) {
  kel::vdx::render::View view;
  if (kel::vdx::render::parseViewName(name, view))
    return true;
  error = "--preview-view needs " + std::string(kel::vdx::render::kViewNames) + ", not \"" + name +
          "\"";
  return false;
}

bool checkPreviewSize(const std::string &size, std::string &error) {
  int width = 0, height = 0;
  if (kel::vdx::render::parsePictureSize(size, width, height, error))
    return true;
  error = "--preview-size " + error;
  return false;
}

bool writePreview(const std::string &command, const std::string &scenePath,
                  const std::string &pngPath, const std::string &documentPath,
                  const PreviewLook &look) {
  if (command != "Export") {
    std::fprintf(stderr, "c4dhost_run: --preview: only Export writes a scene to show, not %s\n",
                 command.c_str());
    return false;
  }
  // The Export dialog adds the suffix to a name that lacks it.
  std::string written = scenePath;
  // "shot" becomes "shot.vdx" and "shot.vdx" stays as it is. The match is case-sensitive, so
  // "shot.VDX" becomes "shot.VDX.vdx". Testing the length first keeps the subtraction from
  // wrapping around on a name shorter than the suffix.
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
  // An empty view or size leaves the field as Options sets it up.
  kel::vdx::render::Options options;
  std::string error;
  if (!look.view.empty())
    kel::vdx::render::parseViewName(look.view, options.view);
  if (!look.size.empty())
    kel::vdx::render::parsePictureSize(look.size, options.width, options.height, error);
  std::vector<std::string> notes;
  const bool written_ = kel::vdx::render::renderPreview(written, pngPath, options, error, &notes);
  // Printed before the result is looked at, so the notes also appear when rendering fails.
  for (const std::string &note : notes)
    std::fprintf(stderr, "c4dhost_run: --preview: %s\n", note.c_str());
  if (!written_) {
    std::fprintf(stderr, "c4dhost_run: --preview: %s\n", error.c_str());
    return false;
  }
  std::printf("Preview written to \"%s\".\n", pngPath.c_str());
  return true;
}

} // namespace c4dhost

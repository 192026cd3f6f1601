/*
 * Tells whether a path the run is about to write leads to the file it reads. The document is
 * reduced to a file identity once, and the planned outputs are looked up and compared with it; a
 * scene name is first turned into the file names the export would write, one per frame for a
 * sequence. The lookup uses stat, which follows links, so a link to the document matches too. A
 * document or output that cannot be looked up counts as no match.
 */
#include "input_guard.h"

#include "safefile.h"

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

namespace c4dhost {

namespace {

// An output that does not exist yet ends in the empty identity, which the callers sort out with
// valid().
safefile::Identity identityOfPath(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  return safefile::identityOf(st);
}

safefile::Identity documentIdentity(const std::string &document) {
  if (document != "-")
    return identityOfPath(document);
  // Standard input redirected from a file: that file is the document.
  struct stat st {};
  // A pipe or a terminal is not a file an output could replace, so only a regular file gets an
  // identity.
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
    return {};
  return safefile::identityOf(st);
}

bool is(const std::string &path, const safefile::Identity &document) {
  if (path.empty() || path == "-")
    return false;
  const safefile::Identity id = identityOfPath(path);
  return id.valid() && id == document;
}

// The scene file the Export's save dialog makes of a name: ".vdx" added
// when missing.
std::string sceneFile(const std::string &path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".vdx") == 0)
    return path;
  return path + ".vdx";
}

std::string sceneRefusal(const std::string &output, const safefile::Identity &document) {
  const std::string scene = sceneFile(output);
  if (!is(scene, document))
    return {};
  return "--output " + output + ": " + (scene == output ? "" : "the scene file " + scene + " ") +
         "is the input document; nothing exported";
}

std::string framesRefusal(const std::string &pattern, const FrameRange &range,
                          const safefile::Identity &document) {
  // A step of 0 would divide by zero in the count below.
  if (range.step < 1 || range.last < range.first)
    return {};
  // Frames 1 to 10 by 4 give (10 - 1) / 4 + 1 = 3 files, for frames 1, 5 and 9.
  const std::int64_t count = (range.last - range.first) / range.step + 1;
  FrameName name;
  std::string error;
  if (!name.parse(pattern, count, error))
    return {}; // the frames' run refuses the pattern itself
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t frame = range.first + i * range.step;
    const std::string file = name.fileFor(frame);
    if (is(file, document))
      return "--output " + pattern + ": the file of frame " + std::to_string(frame) + ", " + file +
             ", is the input document; nothing exported";
  }
  return {};
}

} // namespace

std::string documentAsOutput(const std::string &document, const PlannedOutputs &outputs,
                             bool reportOnly) {
  const safefile::Identity id = documentIdentity(document);
  if (!id.valid())
    return {};
  if (outputs.report && is(*outputs.report, id))
    return "--report " + *outputs.report + ": is the input document; nothing exported";
  if (reportOnly)
    return {};
  if (outputs.scene && outputs.frames)
    return framesRefusal(*outputs.scene, *outputs.frames, id);
  if (outputs.scene)
    if (std::string refusal = sceneRefusal(*outputs.scene, id); !refusal.empty())
      return refusal;
  if (outputs.preview && is(*outputs.preview, id))
    return "--preview: cannot write " + *outputs.preview +
           ": is the input document; nothing exported";
  return {};
}

} // namespace c4dhost

// The run's outputs checked against its input document before anything is
// loaded or run. The plugin's Export writes the scene through the plugin's
// own copy of the safe write, which does not know the host program's inputs:
// without this check a link of the user's such as out.vdx -> doc.json,
// given as --output, would have the scene replace the document.
#pragma once

#include "frames.h"

#include <optional>
#include <string>

namespace c4dhost {

// What a run is about to write.
struct PlannedOutputs {
  std::optional<std::string> scene;   // --output: the Export's scene, or its frames' pattern
  std::optional<FrameRange> frames;   // --frames, --frame
  std::optional<std::string> preview; // --preview
  std::optional<std::string> report;  // --report
};

// The refusal, as the line after "c4dhost_run: ", of the first planned output
// that is the input document `document` (standard input's file for "-"):
// the same file by device and inode, through any link or spelling of its
// path. Empty when none is. `reportOnly` checks the report alone (which the
// run cannot write when it is the document).
std::string documentAsOutput(const std::string &document, const PlannedOutputs &outputs,
                             bool reportOnly = false);

} // namespace c4dhost

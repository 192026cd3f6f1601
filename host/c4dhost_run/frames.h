// --frames and --frame: the Export command run once per frame of a range on
// the one loaded document, each frame's scene written to a file named with
// the frame number.
#pragma once

#include "memhost.h"
#include "run_host.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace c4dhost {

// Frames first, first + step, ... up to last.
struct FrameRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t step = 1;
};

// "A-B" or "A-B:STEP" (A <= B, STEP >= 1; A and B may be negative: "-10--1").
bool parseFrameRange(const std::string &text, FrameRange &out, std::string &error);
// "N", one frame.
bool parseFrame(const std::string &text, FrameRange &out, std::string &error);

// An output name with a place for the frame number: a run of '#' in the
// file's own name (its length is the zero-padded width: shot.####.vdx gives
// shot.0007.vdx), or %d / %0Nd (N from 1 to 9).
class FrameName {
public:
  // False with `error` set when the pattern has more than one place for the
  // number, or none while `frames` > 1.
  bool parse(const std::string &pattern, std::int64_t frames, std::string &error);
  // The file of a frame, with the suffix .vdx added when the name lacks it
  // (as the Export's file selector does).
  std::string fileFor(std::int64_t frame) const;

private:
  std::string prefix_, suffix_;
  int width_ = 0;
  bool numbered_ = false;
};

// How one frame went.
struct FrameResult {
  enum class Kind { Written, WrittenWithWarnings, Skipped, Failed };
  std::int64_t frame = 0;
  std::string path;
  Kind kind = Kind::Written;
  std::string reason;                // failed: why; skipped: what was there
  std::vector<std::string> warnings; // the report's warning lines
  double seconds = 0;
};

struct FramesRun {
  FrameRange range;
  FrameName name;
  bool skipExisting = false;
  bool strict = false;
  bool times = false;
};

// Exports every frame of the range: for each one the document's time is set
// to the frame (frame / the document's frame rate), the document evaluated,
// the Export command run with the frame's file as the selector's answer and
// the frame's time as the host's export frame time. Prints a line per frame
// and a summary on `out`; `results` receives every frame's outcome. A break
// signal stops the run after the frame being written. Returns the exit
// status: 128 + the signal when one stopped the run, else 1 when a frame
// failed (or, with strict, warned), else 0.
int exportFrames(RunHost &host, memhost::MemDocument &doc, const Command &exportCommand,
                 const FramesRun &run, std::FILE *out, std::vector<FrameResult> &results);

// The command line's part: -1 when the frame options fit together with the
// others, else the exit status of a command-line error (the message printed).
int checkFrameOptions(bool frames, bool skipExisting, const std::optional<std::string> &output,
                      bool preview, bool watch);
struct FrameOptions {
  FrameRange range;
  std::string output; // the name pattern
  bool skipExisting = false;
  bool strict = false;
  bool times = false;
  double loadSeconds = 0; // for --times
  // Receives every frame's outcome when set (for a report of the run).
  std::vector<FrameResult> *results = nullptr;
};
// Runs the frames for the host program: the command (name or id) must be the
// Export, else exit status 2. Returns the exit status.
int runFrameOptions(RunHost &host, memhost::MemDocument &doc, const std::string &command,
                    const FrameOptions &options);

} // namespace c4dhost

/*
 * Parses the frame options and runs the Export command over a range of frames on one loaded
 * document. runFrameOptions checks the command and the output pattern, then hands a FramesRun to
 * exportFrames, which takes each frame's file from FrameName::fileFor, so a successful parse has
 * to come first. The loop changes the host and the document in place (console display, deferred
 * breaks, export time, document time) and puts them back after the last frame. Each frame's
 * outcome goes to the caller's vector, and the counts decide the summary and the exit status.
 */
#include "frames.h"

#include "host_ids.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace c4dhost {

namespace {

// Frame numbers stay well inside what a time of frames / rate can hold.
constexpr std::int64_t kFrameLimit = 1000000000;

// A whole number at `text` (an optional '-', then digits); `end` is left
// after it.
bool parseNumber(const char *text, const char *&end, std::int64_t &out) {
  // strtoll would also take leading spaces and a plus sign; this test keeps both out.
  if (!(*text == '-' || (*text >= '0' && *text <= '9')))
    return false;
  // strtoll reports overflow through errno but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char *stop = nullptr;
  const long long value = std::strtoll(text, &stop, 10);
  if (errno != 0 || stop == text || (text[0] == '-' && stop == text + 1))
    return false;
  // Applies to the step as well as to both ends, so adding a step to a frame stays within
  // 2000000000 and cannot overflow 64 bits.
  if (value < -kFrameLimit || value > kFrameLimit)
    return false;
  out = value;
  end = stop;
  return true;
}

const char *signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

// lstat does not follow links, so a symbolic link is not a regular file here, even when it points
// at one.
bool isRegularFile(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool endsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "frame 5" for a single frame, "frames 1 to 9" for a step of 1, "frames 1 to 9 by 4" otherwise.
std::string rangeText(const FrameRange &range) {
  if (range.first == range.last)
    return "frame " + std::to_string(range.first);
  std::string text = "frames " + std::to_string(range.first) + " to " + std::to_string(range.last);
  if (range.step != 1)
    text += " by " + std::to_string(range.step);
  return text;
}

} // namespace

// The message is set in advance and cleared on success, so each early return below already has it.
// `out` is written on success alone.
bool parseFrameRange(const std::string &text, FrameRange &out, std::string &error) {
  error = "--frames needs FIRST-LAST or FIRST-LAST:STEP (whole numbers, FIRST up to LAST, STEP "
          "1 or more, at most " +
          std::to_string(kFrameLimit) + " either way), not \"" + text + "\"";
  const char *p = text.c_str();
  FrameRange range;
  // The number parser stops at the first character that is not a digit, which settles the double
  // use of the minus sign: "-10--1" reads -10, takes the next '-' as the separator, then reads -1.
  if (!parseNumber(p, p, range.first) || *p != '-' || !parseNumber(p + 1, p, range.last))
    return false;
  if (*p == ':') {
    if (p[1] == '-' || !parseNumber(p + 1, p, range.step) || range.step < 1)
      return false;
  }
  // Refuses text left over, as in "1-5x", and a range that runs backwards, as in "5-1".
  if (*p != '\0' || range.last < range.first)
    return false;
  out = range;
  error.clear();
  return true;
}

// The single frame becomes a range with equal ends and step 1, so the rest of the run needs no
// case of its own for it.
bool parseFrame(const std::string &text, FrameRange &out, std::string &error) {
  const char *p = text.c_str();
  std::int64_t frame = 0;
  if (!parseNumber(p, p, frame) || *p != '\0') {
    error = "--frame needs a whole frame number, not \"" + text + "\"";
    return false;
  }
  out = FrameRange{frame, frame, 1};
  return true;
}

// Splits the pattern into the text before and after the number's place. Both kinds of place are
// counted together, so "%d" and a run of # in one name clash.
bool FrameName::parse(const std::string &pattern, std::int64_t frames, std::string &error) {
  const std::size_t slash = pattern.find_last_of('/');
  const std::size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  int places = 0;
  // %d and %0Nd.
  for (std::size_t i = pattern.find('%'); i != std::string::npos; i = pattern.find('%', i + 1)) {
    // The width is one digit after a 0: in "shot.%04d.vdx" the prefix is "shot.", the width 4 and
    // the suffix ".vdx". A % that starts neither form remains ordinary text.
    std::size_t j = i + 1;
    int width = 0;
    if (j < pattern.size() && pattern[j] == '0' && j + 1 < pattern.size() &&
        pattern[j + 1] >= '1' && pattern[j + 1] <= '9') {
      width = pattern[j + 1] - '0';
      j += 2;
    }
    if (j < pattern.size() && pattern[j] == 'd') {
      ++places;
      prefix_ = pattern.substr(0, i);
      suffix_ = pattern.substr(j + 1);
      width_ = width;
    }
  }
  // Runs of '#' in the file's own name.
  for (std::size_t i = pattern.find('#', fileStart); i != std::string::npos;) {
    // A whole run is one place: "a#b/shot.###.vdx" has the prefix "a#b/shot.", width 3 and suffix
    // ".vdx", as the # in the folder's name lies before fileStart. "shot.#.#.vdx" has two places
    // and is refused.
    std::size_t j = i;
    while (j < pattern.size() && pattern[j] == '#')
      ++j;
    ++places;
    prefix_ = pattern.substr(0, i);
    suffix_ = pattern.substr(j);
    width_ = static_cast<int>(j - i);
    i = pattern.find('#', j);
  }
  if (places > 1) {
    error = "--output " + pattern +
            ": more than one place for the frame number; give one run of # or one %0Nd";
    return false;
  }
  // A name without a place is accepted for a single frame and then used whole as the prefix.
  numbered_ = places == 1;
  if (!numbered_) {
    if (frames > 1) {
      error = "--output " + pattern +
              ": a file per frame needs the frame number in the name, as a run of # "
              "(shot.####.vdx) or %04d (shot.%04d.vdx)";
      return false;
    }
    prefix_ = pattern;
    suffix_.clear();
  }
  // Keeps the padded number well within the 32 characters that fileFor has for it.
  if (width_ > 18)
    width_ = 18;
  return true;
}

std::string FrameName::fileFor(std::int64_t frame) const {
  std::string name = prefix_;
  if (numbered_) {
    char number[32];
    // The sign counts in the width: at width 4, frame 7 gives "0007", -7 gives "-007" and 12345 is
    // written in full. Width 0, from a plain %d, adds no padding.
    std::snprintf(number, sizeof number, "%0*" PRId64, width_, frame);
    name += number;
  }
  name += suffix_;
  // The comparison is case-sensitive, so "shot.VDX" becomes "shot.VDX.vdx".
  if (!endsWith(name, ".vdx"))
    name += ".vdx";
  return name;
}

int exportFrames(RunHost &host, memhost::MemDocument &doc, const Command &exportCommand,
                 const FramesRun &run, std::FILE *out, std::vector<FrameResult> &results) {
  // A missing rate, or one below 1, gives way to the default, as the rate divides the frame number
  // in the time.
  std::int32_t fps = 0;
  if (!doc.getInt(hostapi::kDocFrameRate, fps) || fps < 1)
    fps = memhost::kDefaultFrameRate;
  const hostapi::Time originalTime = doc.getTime();

  host.setConsoleShown(false);
  // While deferred, a break signal is seen by the test at the top of the loop, so the frame in
  // progress is finished first.
  host.setBreakDeferred(true);
  std::size_t written = 0, skipped = 0, failed = 0, warned = 0;
  std::vector<std::int64_t> failedFrames;
  std::int64_t lastDone = run.range.first - run.range.step;
  int stoppedBy = 0;
  // The last frame is included only if a step lands on it: 1 to 10 by 4 exports 1, 5 and 9.
  for (std::int64_t frame = run.range.first; frame <= run.range.last; frame += run.range.step) {
    if (breakSignal() != 0) {
      stoppedBy = breakSignal();
      break;
    }
    FrameResult result;
    result.frame = frame;
    result.path = run.name.fileFor(frame);
    const auto start = std::chrono::steady_clock::now();
    // Tested before the document is moved to the frame, so a skipped frame costs no evaluation.
    if (run.skipExisting && isRegularFile(result.path)) {
      result.kind = FrameResult::Kind::Skipped;
      result.reason = "\"" + result.path + "\" exists";
      ++skipped;
      std::fprintf(out, "frame %" PRId64 ": skipped: %s\n", frame, result.reason.c_str());
    } else {
      // The host's side of a frame: the document at the frame's time,
      // evaluated; the plugin's Export reads it there.
      const hostapi::Time time(static_cast<double>(frame), static_cast<double>(fps));
      // The time comes before the passes, which evaluate the document at its current time; the
      // export then reads that state.
      doc.setTime(time);
      doc.executePasses();
      host.setExportFrameTime(time);
      host.answerSave(result.path);
      // The console keeps the lines of earlier frames; the count taken here limits the search for
      // warnings to what this run of the command adds.
      const std::size_t consoleBefore = host.console().size();
      exportCommand.command->execute(&doc, nullptr);
      host.setExportFrameTime(std::nullopt);
      for (std::size_t i = consoleBefore; i < host.console().size(); ++i)
        if (host.console()[i].rfind("  warning: ", 0) == 0)
          result.warnings.push_back(host.console()[i].substr(2));
      // A command that leaves no outcome counts as failed, so a silent return is not reported as a
      // written file.
      const auto outcome = host.outcome().value_or(hostapi::CommandOutcome::Failed);
      if (outcome == hostapi::CommandOutcome::Done ||
          outcome == hostapi::CommandOutcome::DoneWithWarnings) {
        const bool withWarnings = outcome == hostapi::CommandOutcome::DoneWithWarnings;
        result.kind =
            withWarnings ? FrameResult::Kind::WrittenWithWarnings : FrameResult::Kind::Written;
        ++written;
        warned += withWarnings ? 1 : 0;
        std::fprintf(out, "frame %" PRId64 ": written \"%s\"\n", frame,
                     printable(result.path).c_str());
      } else {
        result.kind = FrameResult::Kind::Failed;
        result.reason = host.reason();
        ++failed;
        failedFrames.push_back(frame);
        std::fprintf(out, "frame %" PRId64 ": failed: %s\n", frame,
                     printable(result.reason).c_str());
        // Failures go to standard error as well, so they show when the per-frame lines on `out`
        // are redirected.
        std::fprintf(stderr, "c4dhost_run: Export: frame %" PRId64 ": %s\n", frame,
                     printable(result.reason).c_str());
      }
      for (const std::string &warning : result.warnings)
        std::fprintf(out, "  %s\n", printable(warning).c_str());
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.times)
      std::fprintf(stderr, "c4dhost_run: times: frame %" PRId64 " %.3f s\n", frame, result.seconds);
    results.push_back(std::move(result));
    std::fflush(out);
    lastDone = frame;
  }
  // Reached after a break too, since the loop leaves by break and not by return. The passes run
  // again so that the evaluated state matches the restored time.
  host.setBreakDeferred(false);
  host.setConsoleShown(true);
  doc.setTime(originalTime);
  doc.executePasses();

  // Counts both ends: (10 - 1) / 4 + 1 is 3 for frames 1, 5 and 9.
  const std::int64_t total = (run.range.last - run.range.first) / run.range.step + 1;
  // Takes the size of `results` as the frames handled in this run, skipped and failed ones
  // included, so the vector has to be empty on entry.
  const std::int64_t notDone = total - static_cast<std::int64_t>(results.size());
  std::string summary = "Trevask Export of " + rangeText(run.range) + ": ";
  if (stoppedBy != 0)
    summary += std::string("stopped by ") + signalName(stoppedBy) +
               (results.empty() ? std::string(" before the first frame")
                                : " after frame " + std::to_string(lastDone)) +
               "; ";
  summary += std::to_string(written) + " written";
  if (warned > 0)
    summary += " (" + std::to_string(warned) + " with warnings)";
  summary += ", " + std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed";
  if (!failedFrames.empty()) {
    summary += " (frame";
    summary += failedFrames.size() > 1 ? "s " : " ";
    // Lists at most 20 frame numbers to keep the summary to a readable length; the failed count
    // before them is complete.
    for (std::size_t i = 0; i < failedFrames.size() && i < 20; ++i)
      summary += (i ? ", " : "") + std::to_string(failedFrames[i]);
    if (failedFrames.size() > 20)
      summary += ", ...";
    summary += ")";
  }
  if (notDone > 0)
    summary += ", " + std::to_string(notDone) + " not written";
  std::fprintf(out, "%s.\n", summary.c_str());
  std::fflush(out);

  // A signal outranks failed frames: SIGINT (2) gives 130 and SIGTERM (15) gives 143, the shell's
  // convention.
  if (stoppedBy != 0)
    return 128 + stoppedBy;
  if (failed > 0)
    return 1;
  if (run.strict && warned > 0) {
    std::fprintf(stderr,
                 "c4dhost_run: Export: %zu frames with warnings; --strict counts "
                 "warnings as a failure\n",
                 warned);
    return 1;
  }
  return 0;
}

int checkFrameOptions(bool frames, bool skipExisting, const std::optional<std::string> &output,
                      bool preview, bool watch) {
  constexpr int kExitUsage = 2;
  if (skipExisting && !frames) {
    std::fprintf(stderr, "c4dhost_run: --skip-existing needs --frames or --frame\n");
    return kExitUsage;
  }
  if (!frames)
    return -1;
  // The first clash found is the one reported. The test for a missing output has to stay in front,
  // as the next one reads its value.
  const char *clash = !output ? "needs --output with the files' name (shot.####.vdx)"
                      : *output == "-"
                          ? "writes files; --output - (standard output) cannot hold them"
                      : preview ? "and --preview cannot be combined"
                      : watch   ? "and --watch cannot be combined"
                                : nullptr;
  if (!clash)
    return -1;
  std::fprintf(stderr, "c4dhost_run: --frames %s\n", clash);
  return kExitUsage;
}

int runFrameOptions(RunHost &host, memhost::MemDocument &doc, const std::string &commandName,
                    const FrameOptions &options) {
  const Command *command = host.find(commandName);
  // Compared by id, so whichever text found the command, only the Export goes on.
  if (!command || command->id != hostapi::kCommandExport) {
    std::fprintf(stderr, "c4dhost_run: --frames and --frame go with the Export command, not %s\n",
                 commandName.c_str());
    return 2;
  }
  FramesRun run;
  run.range = options.range;
  std::string error;
  const FrameRange &range = options.range;
  // The number of frames is passed so that a pattern without a place is refused here, before
  // several frames could write to the same file.
  if (!run.name.parse(options.output, (range.last - range.first) / range.step + 1, error)) {
    std::fprintf(stderr, "c4dhost_run: %s\n", error.c_str());
    return 2;
  }
  run.skipExisting = options.skipExisting;
  run.strict = options.strict;
  run.times = options.times;
  host.setActiveDocument(&doc);
  const auto start = std::chrono::steady_clock::now();
  std::vector<FrameResult> own;
  // Without a vector from the caller a local one takes the outcomes, as exportFrames needs their
  // count for its summary.
  std::vector<FrameResult> &results = options.results ? *options.results : own;
  const int status = exportFrames(host, doc, *command, run, stdout, results);
  if (options.times)
    std::fprintf(stderr, "c4dhost_run: times: load %.3f s, %s of %zu frames %.3f s\n",
                 options.loadSeconds, command->name.c_str(), results.size(),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return status;
}

} // namespace c4dhost

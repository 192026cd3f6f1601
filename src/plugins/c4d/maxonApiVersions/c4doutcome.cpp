/*
 * Turns the finished report into text and into one outcome value, without changing it. The console
 * lines and the host's one-line reason both take their main sentence from the same helper, so they
 * agree on where the scene went or why it did not. Cancellation is tested before failure, and
 * failure before warnings, throughout. The command name matters only in its wording: "Export"
 * speaks of writing, any other name of sending.
 */
#include "c4doutcome.h"

#include "c4dcontext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Trailing line ends and blanks of a message taken from a library.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Trims first, since a full stop may sit before a line end: "No scene.\n" becomes "No scene". The
// caller adds its own stop.
std::string withoutFullStop(std::string text) {
  text = trimmed(std::move(text));
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// Four significant digits, whole numbers from 10000 on: enough to see a
// scale error at a glance.
std::string number(double value) {
  // 12345.6 gives "12346" and 1234.56 gives "1235". The 1e30 limit keeps the whole-number form
  // within the buffer, and the zero test turns a negative zero into plain "0".
  char text[64];
  if (std::fabs(value) >= 1e4 && std::fabs(value) < 1e30)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.4g", value == 0 ? 0.0 : value);
  return text;
}

std::string point(const hostapi::Vector &p) {
  return "(" + number(p.x) + ", " + number(p.y) + ", " + number(p.z) + ")";
}

// "115 (35 distinct)", or just "2" when every one is distinct.
std::string countOf(std::int64_t written, std::size_t distinct, const char *one, const char *many) {
  std::string text = std::to_string(written);
  // The singular word follows the distinct count, not the total: 12 textures from one path read
  // "12 (1 file)".
  if (static_cast<std::int64_t>(distinct) < written)
    text += " (" + std::to_string(distinct) + " " + (distinct == 1 ? one : many) + ")";
  return text;
}

bool isFile(const std::string &command) {
  return command == "Export";
}

// What the head line says after "Trevask <command>: ", without its full stop.
std::string head(const ExportReport &report, const std::string &command) {
  const bool file = isFile(command);
  if (report.cancelled)
    return "cancelled" + (report.failure.empty() ? std::string() : ", " + report.failure);
  // A failure before any object, or with nothing written, is announced as such; a later failure
  // shows only its reason, and reportLines still adds the counts.
  if (report.failed && (report.objects == 0 || report.nothingWritten))
    return std::string("nothing ") + (file ? "written" : "sent") + ": " +
           withoutFullStop(report.failure);
  if (report.failed)
    return withoutFullStop(report.failure);
  std::string where =
      file ? (report.destination == "-" ? std::string("scene written to standard output")
                                        : "scene written to \"" + report.destination + "\"")
           : "scene sent to " + report.destination;
  if (!report.delivery.empty())
    where += "; " + report.delivery;
  return where;
}

} // namespace

std::vector<std::string> reportLines(const ExportReport &report, const std::string &command) {
  std::vector<std::string> lines;
  lines.push_back("Trevask " + command + ": " + head(report, command) + ".");
  // Mirrors the "nothing written" test in head; the two must change together, or counts would
  // follow a line saying nothing was sent.
  const bool counts =
      !report.cancelled && !(report.failed && (report.objects == 0 || report.nothingWritten));
  if (counts) {
    lines.push_back(
        "  objects " + std::to_string(report.objects) + ", meshes " +
        std::to_string(report.meshes) + " (" + std::to_string(report.triangles) +
        " triangles), materials " +
        countOf(report.materials, report.materialNames.size(), "distinct", "distinct") +
        ", textures " + countOf(report.textures, report.textureFiles.size(), "file", "files") +
        ", lights " + std::to_string(report.lights) + ", hair objects " +
        std::to_string(report.hairObjects) + ", cameras " + std::to_string(report.cameras) +
        ", animation nodes " + std::to_string(report.animationNodes) + ", names shortened " +
        std::to_string(report.namesShortened) + ".");
    if (report.hasExtent) {
      // Corners (-50, 0, -50) and (50, 20, 50) print as "100 x 20 x 100".
      const hostapi::Vector &a = report.extentMin, &b = report.extentMax;
      lines.push_back("  extent " + number(b.x - a.x) + " x " + number(b.y - a.y) + " x " +
                      number(b.z - a.z) + " scene units, from " + point(a) + " to " + point(b) +
                      ".");
    }
  }
  // Renderer lines and warnings are added for every outcome, cancelled and failed ones included.
  for (const std::string &line : report.rendererLines)
    lines.push_back("  " + line);
  for (const std::string &warning : report.warnings)
    lines.push_back("  warning: " + trimmed(warning));
  return lines;
}

hostapi::CommandOutcome reportOutcome(const ExportReport &report) {
  if (report.cancelled)
    return hostapi::CommandOutcome::Cancelled;
  if (report.failed)
    return hostapi::CommandOutcome::Failed;
  // An unconfirmed delivery counts as done with warnings even when the warning list is empty.
  if (!report.warnings.empty() || report.unconfirmed)
    return hostapi::CommandOutcome::DoneWithWarnings;
  return hostapi::CommandOutcome::Done;
}

std::string reportReason(const ExportReport &report, const std::string &command) {
  const hostapi::CommandOutcome outcome = reportOutcome(report);
  if (outcome == hostapi::CommandOutcome::Done)
    return {};
  std::string reason = head(report, command);
  // The count is added only when warnings exist, so an unconfirmed delivery without any gets the
  // bare sentence. Failed and cancelled commands get no count either.
  if (outcome == hostapi::CommandOutcome::DoneWithWarnings && !report.warnings.empty())
    reason += report.warnings.size() == 1
                  ? std::string(" (1 warning)")
                  : " (" + std::to_string(report.warnings.size()) + " warnings)";
  return reason;
}

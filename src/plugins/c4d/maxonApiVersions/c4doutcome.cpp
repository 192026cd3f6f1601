/*
 * Turns the report of a finished command into console text and into the outcome and figures for
 * the host. The wording of how the command ended comes from one helper, head(): reportLines() puts
 * the prefix and full stop around it, and reportReason() adds the number of warnings.
 * reportOutcome() ranks the ending, and reportReason() and commandReport() build on that ranking,
 * so the host's outcome and its reason agree. The functions take the report as const and keep no
 * state between calls, so they can be called in any order.
 */
#include "c4doutcome.h"

#include "c4dcontext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Trailing line ends and blanks of a message taken from a library.
std::string trimmed(std::string text) {
  // Tabs are not stripped, and a text of nothing but blanks and line ends comes back empty.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// For text that goes into a longer sentence: reportLines() ends the head line with a full stop of
// its own. An ellipsis at the end goes too.
std::string withoutFullStop(std::string text) {
  text = trimmed(std::move(text));
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// Four significant digits, whole numbers from 10000 on: enough to see a
// scale error at a glance.
std::string number(double value) {
  char text[64];
  // With %.4g alone, 12345 would come out in exponent form; here it prints as "12345". The upper
  // bound keeps the plain form to 30 digits and a sign, well inside the buffer. NaN fails both
  // comparisons and takes the other branch, where negative zero is also turned into "0".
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
  // Three written from one file read "3 (1 file)".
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
  // Tested before failure, as in reportOutcome(), so that a report with both flags set reads as
  // cancelled in the text and in the outcome.
  if (report.cancelled)
    return "cancelled" + (report.failure.empty() ? std::string() : ", " + report.failure);
  // Only a failure with no objects or with nothingWritten may say that nothing went out; a later
  // one gives its own message alone, and the counts then follow it.
  if (report.failed && (report.objects == 0 || report.nothingWritten))
    return std::string("nothing ") + (file ? "written" : "sent") + ": " +
           withoutFullStop(report.failure);
  if (report.failed)
    return withoutFullStop(report.failure);
  // A destination of "-" stands for standard output.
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
  // The negation of head()'s "cancelled" and "nothing written" cases; change the two together, or
  // the counts will contradict the head line.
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
    // The meshes and hair, and the lights' stand-ins apart, so that a light
    // far out does not hide the model's size.
    const auto box = [&lines](const char *what, const ExportReport::Extent &extent) {
      // Without this, an extent that was never filled would print as a size.
      if (!extent.present)
        return;
      const hostapi::Vector &a = extent.min, &b = extent.max;
      lines.push_back(std::string("  ") + what + number(b.x - a.x) + " x " + number(b.y - a.y) +
                      " x " + number(b.z - a.z) + " scene units, from " + point(a) + " to " +
                      point(b) + ".");
    };
    box("extent ", report.geometry);
    box("extent of the lights ", report.lightExtent);
  }
  // Outside the counts condition, so a cancelled or failed command still lists these lines and its
  // warnings.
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
  // An unconfirmed delivery is enough by itself, even with an empty warning list.
  if (!report.warnings.empty() || report.unconfirmed)
    return hostapi::CommandOutcome::DoneWithWarnings;
  return hostapi::CommandOutcome::Done;
}

std::string reportReason(const ExportReport &report, const std::string &command) {
  const hostapi::CommandOutcome outcome = reportOutcome(report);
  if (outcome == hostapi::CommandOutcome::Done)
    return {};
  std::string reason = head(report, command);
  // The list can be empty here when only the delivery is unconfirmed; the reason then carries no
  // number.
  if (outcome == hostapi::CommandOutcome::DoneWithWarnings && !report.warnings.empty())
    reason += report.warnings.size() == 1
                  ? std::string(" (1 warning)")
                  : " (" + std::to_string(report.warnings.size()) + " warnings)";
  return reason;
}

hostapi::CommandReport commandReport(const ExportReport &report, const std::string &command) {
  hostapi::CommandReport out;
  out.command = command;
  out.outcome = reportOutcome(report);
  // Counts the report's own warnings: with two of them and an unconfirmed delivery the reason says
  // "(2 warnings)", while out.warnings ends up with three entries.
  out.reason = reportReason(report, command);
  out.destination = report.destination;
  out.written = report.written;
  out.objects = report.objects;
  out.meshes = report.meshes;
  out.triangles = report.triangles;
  out.materials = report.materials;
  out.distinctMaterials = static_cast<std::int64_t>(report.materialNames.size());
  out.textures = report.textures;
  out.textureFiles = static_cast<std::int64_t>(report.textureFiles.size());
  out.lights = report.lights;
  out.hairObjects = report.hairObjects;
  out.cameras = report.cameras;
  out.animationNodes = report.animationNodes;
  out.namesShortened = report.namesShortened;
  out.textureFilesUsed.assign(report.textureFiles.begin(), report.textureFiles.end());
  out.textureFilesMissing.assign(report.missingTextureFiles.begin(),
                                 report.missingTextureFiles.end());
  out.geometry = {report.geometry.present, report.geometry.min, report.geometry.max};
  out.lightsExtent = {report.lightExtent.present, report.lightExtent.min, report.lightExtent.max};
  for (std::size_t i = 0; i < report.warnings.size(); ++i) {
    // Tags match warnings by index, but the tag list may be shorter; a warning beyond its end gets
    // a default tag, and an empty code becomes "warning".
    const ExportReport::WarningTag tag =
        i < report.warningTags.size() ? report.warningTags[i] : ExportReport::WarningTag{};
    out.warnings.push_back(
        {tag.code.empty() ? "warning" : tag.code, trimmed(report.warnings[i]), tag.object});
  }
  // An unconfirmed delivery counts as a warning of its own.
  if (report.unconfirmed && !report.failed && !report.cancelled)
    out.warnings.push_back({"delivery-unconfirmed", report.delivery, std::string()});
  out.rendererVersion = report.rendererVersion;
  out.rendererProcess = report.rendererProcess;
  out.rendererPort = report.rendererPort;
  out.rendererLaunched = report.rendererLaunched;
  out.rendererFoundByPortScan = report.rendererFoundByPortScan;
  out.delivery = report.deliveryState;
  out.sceneShown = report.sceneShown;
  out.phases = report.phases;
  return out;
}

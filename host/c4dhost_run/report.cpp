/*
 * Turns the record of a run into a JSON report and into the verdict of --strict. The note
 * functions add output files to the record as they come to exist, reportJson then reads the
 * finished record without changing it, and writeReport puts the text on a descriptor or into a
 * file. The outcome, the strict check and the warning list all draw on runWarnings, so they see
 * the same warnings in the same order. Outputs have to be noted before the report is made, since
 * writeReport also uses that list to protect those files.
 */
#include "report.h"

#include "safefile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace c4dhost {

namespace {

using Json = nlohmann::ordered_json;

// The return after the switch answers for a value outside the enumerators, which then reads as a
// failure.
const char *outcomeName(hostapi::CommandOutcome outcome) {
  switch (outcome) {
  case hostapi::CommandOutcome::Done:
    return "done";
  case hostapi::CommandOutcome::DoneWithWarnings:
    return "done with warnings";
  case hostapi::CommandOutcome::Failed:
    return "failed";
  case hostapi::CommandOutcome::Cancelled:
    return "cancelled";
  }
  return "failed";
}

Json vector(const hostapi::Vector &v) {
  return Json::array({v.x, v.y, v.z});
}

// An extent that is not present becomes null rather than a box of zeros. The size is max minus min
// per axis: min (1, 2, 3) and max (4, 6, 8) give (3, 4, 5).
Json extent(const hostapi::CommandExtent &e) {
  if (!e.present)
    return nullptr;
  return Json{{"min", vector(e.min)},
              {"max", vector(e.max)},
              {"size", vector({e.max.x - e.min.x, e.max.y - e.min.y, e.max.z - e.min.z})}};
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json strings(const std::vector<std::string> &list) {
  Json out = Json::array();
  for (const std::string &s : list)
    out.push_back(s);
  return out;
}

// The run's outcome: the command's, made worse by a failure of the host's
// own (a preview that failed) and by the import's warnings.
std::string runOutcome(const RunRecord &record, const std::vector<RunWarning> &warnings) {
  // The order of the tests is the order of precedence: a cancelled run stays "cancelled" even if a
  // failure text was recorded too.
  if (record.cancelled)
    return "cancelled";
  if (!record.failure.empty())
    return "failed";
  if (record.plugin) {
    const std::string outcome = outcomeName(record.plugin->outcome);
    if (outcome == "done" && !warnings.empty())
      return "done with warnings";
    // Reached by a command that ended well and left no warnings: a nonzero exit status then still
    // makes the run a failure.
    if (outcome == "done" && record.exitStatus != 0)
      return "failed";
    return outcome;
  }
  // One failed frame decides the whole run, whatever the others did. A skipped frame neither fails
  // the run nor counts as a warning.
  if (!record.frames.empty()) {
    bool warned = !warnings.empty();
    for (const FrameResult &frame : record.frames) {
      if (frame.kind == FrameResult::Kind::Failed)
        return "failed";
      warned = warned || frame.kind == FrameResult::Kind::WrittenWithWarnings;
    }
    return warned ? "done with warnings" : "done";
  }
  if (record.exitStatus != 0)
    return "failed";
  return warnings.empty() ? "done" : "done with warnings";
}

} // namespace

// Import warnings come first, then those of the export, with repeats kept. The source strings
// matter beyond the report: strictStatus compares against "import" to count.
std::vector<RunWarning> runWarnings(const RunRecord &record) {
  std::vector<RunWarning> out;
  if (record.load)
    for (const LoadDetails::Warning &w : record.load->warnings)
      out.push_back({"import", w.code, w.message, w.object});
  if (record.plugin)
    for (const hostapi::CommandWarning &w : record.plugin->warnings)
      out.push_back({"export", w.code, w.message, w.object});
  return out;
}

bool allowedWarning(const RunRecord &record, const std::string &code) {
  return std::find(record.allowedWarnings.begin(), record.allowedWarnings.end(), code) !=
         record.allowedWarnings.end();
}

// Returns 0 when strict mode has no objection and 1 after printing why it has one. The caller's
// line is the start of the message when the command itself did not end as plain Done; otherwise a
// new text about the import takes its place.
int strictStatus(const RunRecord &record, const std::string &command, const std::string &line) {
  if (!record.strict)
    return 0;
  std::vector<std::string> refused;
  std::size_t importWarnings = 0;
  for (const RunWarning &w : runWarnings(record)) {
    if (allowedWarning(record, w.code))
      continue;
    // Counted before the duplicate test, so the number covers warnings while the list covers
    // codes. Import warnings with codes A, A and B give "3 warnings" and the list "A, B".
    importWarnings += w.source == "import";
    if (std::find(refused.begin(), refused.end(), w.code) == refused.end())
      refused.push_back(w.code);
  }
  if (refused.empty())
    return 0;
  std::string text = line;
  if (!record.plugin || record.plugin->outcome == hostapi::CommandOutcome::Done)
    text = "c4dhost_run: " + command + ": done, but the import warned (" +
           std::to_string(importWarnings) + (importWarnings == 1 ? " warning)" : " warnings)");
  // The parenthesis opened here is closed by the format string of the final print.
  text += "; --strict counts warnings as a failure (not allowed:";
  for (std::size_t i = 0; i < refused.size(); ++i)
    text += (i ? ", " : " ") + refused[i];
  std::fprintf(stderr, "%s)\n", text.c_str());
  return 1;
}

// The size is read at the time of the call, so the file must be complete by then. For "-", a
// missing file or anything but a regular file it stays unset, and the report shows null.
void noteOutput(RunRecord &record, const std::string &kind, const std::string &path,
                const std::string &source) {
  ReportOutput out{kind, path, std::nullopt, source};
  struct stat st {};
  if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out.bytes = static_cast<std::uint64_t>(st.st_size);
  record.outputs.push_back(std::move(out));
}

// Needs the plugin's report, and for textures the load details as well; without them it adds
// nothing.
void noteSceneOutputs(RunRecord &record) {
  if (!record.plugin)
    return;
  const hostapi::CommandReport &p = *record.plugin;
  if (p.command == "Export" && p.written)
    noteOutput(record, "scene", p.destination);
  if (!record.load || record.load->textureFolder.empty())
    return;
  // The slash keeps a sibling folder out: with "/tmp/tex", the file "/tmp/tex2/a.png" does not
  // match, while "/tmp/tex/a.png" does.
  const std::string folder = record.load->textureFolder + "/";
  for (const std::string &file : p.textureFilesUsed)
    if (file.compare(0, folder.size(), folder) == 0)
      noteOutput(record, "embedded texture", file);
}

// Replaces the stored frames but appends to the outputs, so a second call on the same record would
// add to the files already listed. Skipped and failed frames produce no output entry.
void noteFrames(RunRecord &record, const std::vector<FrameResult> &frames) {
  record.frames = frames;
  for (const FrameResult &frame : frames)
    if (frame.kind == FrameResult::Kind::Written ||
        frame.kind == FrameResult::Kind::WrittenWithWarnings)
      noteOutput(record, "scene", frame.path);
}

// Keys appear in the order they are assigned, because the JSON type is the ordered one. Blocks
// whose source is absent, such as units or counts, are written as null so that their keys remain;
// collected_textures, frames and info are left out instead.
std::string reportJson(const RunRecord &record) {
  const std::vector<RunWarning> warnings = runWarnings(record);
  Json j;
  j["schema"] = "c4dhost_run report";
  j["version"] = kReportVersion;
  j["document"] = record.document;
  // The info mode wins over a command name, and with neither the value is null.
  j["command"] = record.info ? Json("info") : record.command ? Json(*record.command) : Json();
  j["outcome"] = runOutcome(record, warnings);
  j["exit_status"] = record.exitStatus;
  // The host's own failure text comes before the plugin's reason; with neither, the reason is an
  // empty string.
  std::string reason = record.failure;
  if (reason.empty() && record.plugin)
    reason = record.plugin->reason;
  j["reason"] = reason;
  j["strict"] = record.strict;
  j["allowed_warnings"] = strings(record.allowedWarnings);

  Json outputs = Json::array();
  for (const ReportOutput &o : record.outputs) {
    Json entry{{"kind", o.kind}, {"path", o.path}};
    entry["bytes"] = o.bytes ? Json(*o.bytes) : Json();
    if (!o.source.empty())
      entry["source"] = o.source;
    outputs.push_back(entry);
  }
  j["outputs"] = outputs;

  if (record.load) {
    const LoadDetails &l = *record.load;
    j["units"] = {{"unit", l.unit},      {"source", l.unitSource}, {"factor", l.unitFactor},
                  {"up_axis", l.upAxis}, {"turned", l.turned},     {"kind", l.kind}};
  } else {
    j["units"] = nullptr;
  }

  if (record.plugin) {
    const hostapi::CommandReport &p = *record.plugin;
    j["counts"] = {{"objects", p.objects},
                   {"meshes", p.meshes},
                   {"triangles", p.triangles},
                   {"materials", {{"written", p.materials}, {"distinct", p.distinctMaterials}}},
                   {"textures", {{"written", p.textures}, {"files", p.textureFiles}}},
                   {"lights", p.lights},
                   {"hair_objects", p.hairObjects},
                   {"cameras", p.cameras},
                   {"animation_nodes", p.animationNodes},
                   {"names_shortened", p.namesShortened}};
    j["extent"] = {{"geometry", extent(p.geometry)}, {"lights", extent(p.lightsExtent)}};
    j["textures"] = {{"used", strings(p.textureFilesUsed)},
                     {"missing", strings(p.textureFilesMissing)}};
    // A port above zero is what marks a renderer as known; otherwise the whole block is null.
    if (p.rendererPort > 0)
      j["renderer"] = {{"version", p.rendererVersion},
                       {"process", p.rendererProcess},
                       {"port", p.rendererPort},
                       {"launched", p.rendererLaunched},
                       {"found_by_port_scan", p.rendererFoundByPortScan}};
    else
      j["renderer"] = nullptr;
    j["delivery"] = p.delivery.empty() ? Json() : Json(p.delivery);
    j["scene_shown"] = p.sceneShown.empty() ? Json() : Json(p.sceneShown);
  } else {
    j["counts"] = nullptr;
    j["extent"] = nullptr;
    j["textures"] = nullptr;
    j["renderer"] = nullptr;
    j["delivery"] = nullptr;
    j["scene_shown"] = nullptr;
  }
  if (!record.collectFolder.empty()) {
    j["collected_textures"] = {{"folder", record.collectFolder},
                               {"missing", strings(record.texturesNotCollected)}};
    Json refused = Json::array();
    for (const auto &[file, why] : record.texturesRefused)
      refused.push_back({{"file", file}, {"reason", why}});
    // Added only when a texture was refused, unlike "missing", which is there even when empty.
    if (!refused.empty())
      j["collected_textures"]["refused"] = refused;
  }

  // Allowed warnings are listed too, marked by the same test that strictStatus uses to pass over
  // them.
  Json list = Json::array();
  for (const RunWarning &w : warnings)
    list.push_back({{"source", w.source},
                    {"code", w.code},
                    {"message", w.message},
                    {"object", w.object},
                    {"allowed", allowedWarning(record, w.code)}});
  j["warnings"] = list;

  Json phases = Json::array();
  for (const auto &[name, seconds] : record.phases) {
    Json phase{{"name", name}, {"seconds", seconds}};
    // The command's own steps, timed by the plugin.
    if (name == "command" && record.plugin) {
      Json steps = Json::array();
      for (const auto &[step, stepSeconds] : record.plugin->phases)
        steps.push_back({{"name", step}, {"seconds", stepSeconds}});
      phase["steps"] = steps;
    }
    phases.push_back(phase);
  }
  j["phases"] = phases;
  if (!record.frames.empty()) {
    Json frames = Json::array();
    for (const FrameResult &frame : record.frames) {
      // Indexed by the numeric value of the kind, so the names must stand in the order of the
      // enumerators, and a new kind needs its name at the matching place.
      static const char *const kKinds[] = {"written", "written with warnings", "skipped", "failed"};
      frames.push_back({{"frame", frame.frame},
                        {"path", frame.path},
                        {"outcome", kKinds[static_cast<int>(frame.kind)]},
                        {"reason", frame.reason},
                        {"warnings", strings(frame.warnings)},
                        {"seconds", frame.seconds}});
    }
    j["frames"] = frames;
  }
  // Parsed so that it nests as JSON instead of a quoted string. The text must be valid JSON, as
  // parse throws on anything else and nothing here catches it.
  if (!record.infoJson.empty())
    j["info"] = Json::parse(record.infoJson);
  // Text from files and the plugin may hold bytes that are not UTF-8.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Returns false with the reason filled in when the report could not be written. For "-" the text
// goes to the descriptor passed in, not to a fixed one.
bool writeReport(const std::string &path, const std::string &text, int standardOutput,
                 const RunRecord &record, std::string &reason) {
  if (path == "-") {
    std::size_t done = 0;
    // One write may take only part of the text: if 4096 of 10000 bytes go out, the next round
    // starts at offset 4096. An interrupted call is simply repeated.
    while (done < text.size()) {
      const ssize_t n = ::write(standardOutput, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      // A return of zero sets no errno, so EIO stands in for it; stopping there also keeps the
      // loop from spinning without progress.
      if (n <= 0) {
        reason = std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Never over the document read or a file the run wrote.
  if (!record.document.empty() && record.document != "-")
    safefile::protectInput(record.document, "the input document");
  // All protected paths have to be registered before writeFile is called below. An output of "-"
  // names no file and is passed over.
  for (const ReportOutput &output : record.outputs)
    if (output.path != "-")
      safefile::protectInput(output.path, "an output of this run (" + output.kind + ")");
  safefile::WriteOptions options;
  options.dashIsStandardOutput = false;
  options.special = safefile::WriteOptions::Special::Refuse;
  return safefile::writeFile(path, text, reason, options);
}

} // namespace c4dhost

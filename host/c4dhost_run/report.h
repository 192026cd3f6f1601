// The run's report for machines (--report FILE): what the host program did
// with a document, as one JSON object of a versioned schema
// (docs/report.md, docs/report.schema.json).
#pragma once

#include "document_loaders.h"
#include "frames.h"
#include "hostapi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace c4dhost {

// The schema's version: raised when a field changes its meaning or goes;
// new fields may appear within a version.
constexpr int kReportVersion = 1;

// A file the run wrote.
struct ReportOutput {
  std::string kind; // "scene", "preview", "embedded texture", "collected texture"
  std::string path; // "-": standard output
  std::optional<std::uint64_t> bytes;
  std::string source; // a collected texture: the file it was copied from
};

struct RunRecord {
  std::string document;               // as given ("-": standard input)
  std::optional<std::string> command; // the command's name as the plugin registered it, or as given
  bool info = false;                  // --info: the document looked at, no command run
  std::optional<LoadDetails> load;    // set once the document was read
  std::optional<hostapi::CommandReport> plugin; // the command's own figures
  std::vector<ReportOutput> outputs;
  std::vector<std::pair<std::string, double>> phases;
  // Why the run stopped before its command ended (the document refused, the
  // plugin not loaded, ...); empty when the command ran.
  std::string failure;
  bool cancelled = false;
  bool strict = false;
  std::vector<std::string> allowedWarnings; // --allow-warning codes
  int exitStatus = 0;
  std::string infoJson; // --info: the document's description, a JSON object
  // --collect-textures: the texture files that could not be found.
  std::vector<std::string> texturesNotCollected;
  std::vector<std::pair<std::string, std::string>> texturesRefused; // of those: file, why
  std::string collectFolder;
  // --frames: how each frame went.
  std::vector<FrameResult> frames;
};

// Every warning of the run (the import's, the command's), each with its
// code, in the order met.
struct RunWarning {
  std::string source; // "import", "export"
  std::string code, message, object;
};
std::vector<RunWarning> runWarnings(const RunRecord &record);
// True when `code` is one of the codes --allow-warning accepted.
bool allowedWarning(const RunRecord &record, const std::string &code);

// With --strict: 1 (and the reason on standard error, after `line`, the
// command's own reason line) when a warning of the run is not among the
// allowed ones; else 0.
int strictStatus(const RunRecord &record, const std::string &command, const std::string &line);

// Records the file at `path` as an output of the run, with its size.
void noteOutput(RunRecord &record, const std::string &kind, const std::string &path,
                const std::string &source = {});
// Records what the command wrote: the scene file, and the embedded textures
// of the import that the scene uses.
void noteSceneOutputs(RunRecord &record);

// Records the frames of --frames, and each frame's file among the outputs.
void noteFrames(RunRecord &record, const std::vector<FrameResult> &frames);

// The report as JSON text (one object, two-space indented, a line end at
// the end).
std::string reportJson(const RunRecord &record);

// Writes `text` to `path` ("-": the descriptor `standardOutput`) through the
// one safe write, never over the record's document or outputs. False with
// the reason on failure.
bool writeReport(const std::string &path, const std::string &text, int standardOutput,
                 const RunRecord &record, std::string &reason);

} // namespace c4dhost

// The exporter: the one object behind the plugin's three commands. Its flows
// set up the scene output, run the document export and print the report; the
// state it hands to the translators is its base, ExporterState (c4dcontext.h).
#pragma once

#include "c4dcontext.h"
#include "hostapi.h"

#include <optional>
#include <string>

struct SyncChanges;
struct SyncDelivery;

class Exporter : public ExporterState {
public:
  Exporter() = default;

  bool runRender(hostapi::Document *doc);
  bool runUpdate(hostapi::Document *doc);
  bool runExport(hostapi::Document *doc);
  void exportDocument(hostapi::Document *doc);

  // The live link's process-wide state, which the plugin entry reaches only
  // through the exporter: the path of the plugin library (the live library
  // is also looked for in its folder), set once the host accepted the
  // plugin; and the live library a failed link kept loaded, released when
  // the plugin goes.
  static void setPluginPath(const char *path);
  static void releaseLiveLink();

  // The live sync's Update of what changed (c4dsync.h): the changes' update
  // set instead of the selection. Delivered, or why not.
  SyncDelivery runSyncUpdate(hostapi::Document *doc, const SyncChanges &changes);

  // Why the last live flow failed, for the live sync; empty when no running
  // renderer showed the scene.
  std::string liveFailure;

  // The process of the renderer the last Render or Update delivered to (0:
  // none, or unknown); the live sync's Updates go to it while it shows the
  // scene, even when another renderer shows a scene of the same name.
  long liveRenderer = 0;

private:
  void printReport(const char *command);

  // The time the document export reads the document at, when the host
  // exports a frame of a sequence; otherwise its start time.
  std::optional<hostapi::Time> readTime_;
};

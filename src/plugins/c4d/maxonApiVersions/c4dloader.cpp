// The exporter's three flows and the document export they share.
#include "c4dloader.h"

#include "LightFileFactory.h"
#include "LightNode.h"
#include "RepeatLinkFactory.h"
#include "c4dcamera.h"
#include "c4dcancel.h"
#include "c4doutcome.h"
#include "c4dstructure.h"
#include "c4dsync.h"
#include "host_ids.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"
#include "trevask_install.h"
#include "trevasklive_loader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

constexpr double kZMirror[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};

void consoleLine(const std::string &text) {
  if (hostapi::Host *h = hostapi::host())
    h->consolePrint(text);
}

void statusStart(const std::string &text) {
  if (hostapi::Host *h = hostapi::host()) {
    h->statusSetText(text);
    h->statusSetBar(0);
  }
}

void statusEnd() {
  if (hostapi::Host *h = hostapi::host())
    h->statusClear();
}

// Times the steps of a command into the report's phases.
class PhaseClock {
public:
  explicit PhaseClock(ExportReport &report) : report_(report) {}
  // Ends the step under way as `name` and starts the next.
  void lap(const char *name) {
    const auto now = std::chrono::steady_clock::now();
    report_.phases.emplace_back(name, std::chrono::duration<double>(now - start_).count());
    start_ = now;
  }

private:
  ExportReport &report_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Trailing line ends and blanks of a message taken from a library.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The options every flow sends; `adjust` switches camera and environment
// adjustment.
void configureModule(kel::DefaultRTModule &module, bool adjust) {
  module.setImportMode(true);
  module.setMergeGroups(false);
  module.setMergeObjects(false);
  module.setAdjustEnvironment(adjust);
  module.setAdjustCamera(adjust);
  module.setKeepOriginal(true);
  module.setUpVector(1);
  module.setMeterScale(100.0f);
  module.setSnapToGround(false);
  module.setCenterGeometry(false);
  module.setExt(false);
}

// Restores the document's time even when a translator throws half-way.
class TimeRestore {
public:
  TimeRestore(hostapi::Document &doc, hostapi::Time time) : doc_(doc), time_(time) {}
  ~TimeRestore() {
    doc_.setTime(time_);
    doc_.executePasses();
  }
  TimeRestore(const TimeRestore &) = delete;
  TimeRestore &operator=(const TimeRestore &) = delete;

private:
  hostapi::Document &doc_;
  hostapi::Time time_;
};

// Makes the wrapper on a factory for one flow and deletes it (and forgets it
// in the exporter) when the flow leaves, before the factory goes.
class WrapperScope {
public:
  WrapperScope(Exporter &exporter, kel::LightFactory &factory) : exporter_(exporter) {
    exporter_.wrapper = new kel::kelSceneapi_oo(factory);
  }
  ~WrapperScope() {
    delete exporter_.wrapper;
    exporter_.wrapper = nullptr;
  }
  WrapperScope(const WrapperScope &) = delete;
  WrapperScope &operator=(const WrapperScope &) = delete;

private:
  Exporter &exporter_;
};

// One frame of a sequence the host exports (Host::exportFrameTime): the
// export reads the document at the frame, as a still, and gives out material
// names of its own, so that a frame's file does not depend on the frames
// exported before it in the same session. The session's names come back
// afterwards.
class FrameScope {
public:
  FrameScope(ExporterState &exporter, std::optional<hostapi::Time> &readTime, hostapi::Host *h)
      : exporter_(exporter), readTime_(readTime) {
    hostapi::Time time;
    if (!h || !h->exportFrameTime(time))
      return;
    active_ = true;
    readTime_ = time;
    exporter_.stillFrame = true;
    saved_.swap(exporter_.materialRegistry);
  }
  ~FrameScope() {
    if (!active_)
      return;
    readTime_.reset();
    exporter_.stillFrame = false;
    saved_.swap(exporter_.materialRegistry);
  }
  FrameScope(const FrameScope &) = delete;
  FrameScope &operator=(const FrameScope &) = delete;

private:
  ExporterState &exporter_;
  std::optional<hostapi::Time> &readTime_;
  MaterialRegistry saved_;
  bool active_ = false;
};

} // namespace

// ---------------------------------------------------------------- live flows

namespace {

// How long a live flow waits for the renderer to show the scene it sent.
constexpr int kDeliveryTimeoutMs = 5000;
// The factory's error texts start so.
const std::string kFailedToConnect = "Failed to connect. ";

// The report's lines on the renderer reached, and on what it shows now.
void reportDelivery(ExporterState &exporter, const kel::RepeatLinkFactory::RendererReached &reached,
                    const kel::RepeatLinkFactory::DeliveryCheck &check) {
  ExportReport &report = exporter.report;
  std::string line = "renderer: Trevask";
  if (!reached.version.empty())
    line += " " + reached.version;
  if (reached.pid > 0)
    line += ", process " + std::to_string(reached.pid);
  line += ", port " + std::to_string(reached.port);
  line += reached.launched ? ", launched by this command" : ", found running";
  report.rendererLines.push_back(line + ".");
  report.rendererVersion = reached.version;
  report.rendererProcess = reached.pid;
  report.rendererPort = reached.port;
  report.rendererLaunched = reached.launched;
  report.rendererFoundByPortScan = reached.foundByPortScan;
  if (reached.waitedMs >= 1000)
    report.rendererLines.push_back("the renderer did not answer for " +
                                   std::to_string(reached.waitedMs / 1000) +
                                   " s; the Update waited for it.");
  if (reached.foundByPortScan)
    exporter.reportWarning("renderer-found-by-port-scan",
                           "reached by the port scan; it may belong to another installation");
  using Result = kel::RepeatLinkFactory::DeliveryCheck::Result;
  switch (check.result) {
  case Result::Confirmed:
    report.delivery = "confirmed: the renderer shows scene \"" + check.sceneShown + "\"";
    report.deliveryState = "confirmed";
    report.sceneShown = check.sceneShown;
    break;
  case Result::NotConfirmed:
    report.unconfirmed = true;
    report.deliveryState = "unconfirmed";
    if (check.waitedSeconds <= 0) {
      // The renderer could not be asked at all.
      report.delivery = "sent, but not confirmed: " + check.why;
      break;
    }
    report.delivery =
        "sent, but not confirmed within " + std::to_string(check.waitedSeconds) + " s";
    if (!check.why.empty())
      report.rendererLines.push_back("not confirmed: " + check.why + ".");
    break;
  case Result::NotDelivered:
    report.deliveryState = "not delivered";
    report.failed = true;
    report.failure = "not delivered: " + check.why;
    break;
  }
}

// Render and Update differ in the scene searched for and in whether any
// running renderer will do.
bool runLiveFlow(Exporter &exporter, hostapi::Document *doc, bool update) {
  exporter.updateMode = update;
  // The installation is looked for below the host's root.
  hostapi::Host *h = hostapi::host();
  kel::setInstallRoot(h ? h->installRoot() : std::string("/"));
  const std::string documentName = doc ? documentSceneName(*doc) : std::string("untitled");
  std::string sceneName = update && doc ? documentName : std::string();
  statusStart(update ? "Trevask: looking for the renderer showing \"" + sceneName + "\""
                     : std::string("Trevask: looking for a renderer"));
  try {
    kel::RepeatLinkFactory factory;
    factory.setSceneName(sceneName);
    factory.setAcceptAnyInstance(update);
    factory.setRequireScene(exporter.syncMode);
    if (exporter.syncMode)
      factory.setPreferredProcess(exporter.liveRenderer);
    factory.setVersionRange(8, 9);
    exporter.liveFailure.clear();
    bool sent = false;
    PhaseClock clock(exporter.report);
    try {
      WrapperScope scope(exporter, factory);
      clock.lap("connect");
      if (exporter.wrapper->getApi()) {
        const bool matched = factory.matchedScene();
        exporter.report.destination = matched ? "the running Trevask that shows the scene \"" +
                                                    sceneName +
                                                    "\" (camera and environment left as they are)"
                                              : std::string("a running Trevask over the live link");
        kel::DefaultRTModule module;
        configureModule(module, !matched);
        exporter.wrapper->apply(module);
        exporter.exportDocument(doc);
        clock.lap("translate");
        sent = true;
      } else {
        exporter.report.failed = true;
        exporter.report.failure = trimmed(factory.errorText());
        if (exporter.report.failure.empty())
          exporter.report.failure = "no connection to a renderer could be made";
        if (factory.stalled()) {
          // "the renderer (process P, port N) has not answered for 10 s"
          std::string why = trimmed(factory.errorText());
          if (why.rfind(kFailedToConnect, 0) == 0)
            why.erase(0, kFailedToConnect.size());
          if (!why.empty() && why.back() == '.')
            why.pop_back();
          if (!why.empty())
            why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
          exporter.liveFailure = why;
        }
      }
    } catch (const CommandCancelled &) {
      // The link is dropped without its end, so that the renderer takes what
      // arrived for a cut scene, not a finished one.
      factory.abandonApi();
      exporter.report.cancelled = true;
      exporter.report.failure = "the link to the renderer was closed";
    } catch (const std::exception &e) {
      factory.abandonApi();
      exporter.report.failed = true;
      exporter.report.failure = std::string("not delivered: the transfer stopped: ") + e.what();
      exporter.liveFailure = exporter.report.failure;
    }
    if (sent) {
      factory.releaseApi();
      // A sync Update waits for the renderer as long as a stalled send would.
      const int timeoutMs = exporter.syncMode ? std::max(kDeliveryTimeoutMs, factory.stallLimit())
                                              : kDeliveryTimeoutMs;
      const kel::RepeatLinkFactory::DeliveryCheck check =
          factory.confirmDelivery(documentName, timeoutMs);
      reportDelivery(exporter, factory.reached(), check);
      clock.lap("confirm");
      if (check.result != kel::RepeatLinkFactory::DeliveryCheck::Result::NotDelivered)
        exporter.liveRenderer = factory.reached().pid;
      else
        exporter.liveFailure = exporter.report.failure;
    }
  } catch (const std::exception &e) {
    exporter.report.failed = true;
    exporter.report.failure = std::string("not delivered: the transfer stopped: ") + e.what();
    exporter.liveFailure = exporter.report.failure;
  }
  return true;
}

} // namespace

void Exporter::setPluginPath(const char *path) {
  kel::setPluginFolder(path ? path : "");
}

void Exporter::releaseLiveLink() {
  kel_release_live();
}

bool Exporter::runRender(hostapi::Document *doc) {
  beginCommand();
  runLiveFlow(*this, doc, false);
  statusEnd();
  printReport("Render");
  return true;
}

bool Exporter::runUpdate(hostapi::Document *doc) {
  beginCommand();
  runLiveFlow(*this, doc, true);
  statusEnd();
  printReport("Update");
  return true;
}

// ---------------------------------------------------------------- live sync

SyncDelivery Exporter::runSyncUpdate(hostapi::Document *doc, const SyncChanges &changes) {
  beginCommand();
  syncMode = true;
  updateSet = changes.updateSet;
  runLiveFlow(*this, doc, true);
  syncMode = false;
  updateSet.clear();
  statusEnd();
  printReport("Live sync");
  consoleLine("  sync: " + changes.summary() + ".");
  if (!report.failed)
    return SyncDelivery(true);
  return SyncDelivery(liveFailure);
}

// ---------------------------------------------------------------- file flow

bool Exporter::runExport(hostapi::Document *doc) {
  beginCommand();
  hostapi::Host *h = hostapi::host();
  hostapi::Filename name("%USERDATA%", "untitled", "vdx");
  if (!h || !h->saveFileSelect(name, "Export to .vdx", "vdx")) {
    report.cancelled = true;
    report.failure = "nothing written";
    printReport("Export");
    return true;
  }
  updateMode = false;
  FrameScope frame(*this, readTime_, h);
  hostapi::CString path(name.getString().getCStringCopy(4));
  if (!path) {
    report.failed = true;
    report.nothingWritten = true;
    report.failure = "no file was chosen";
    printReport("Export");
    return true;
  }
  report.destination = path.get(); // "-": standard output
  const std::string shownPath =
      report.destination == "-" ? std::string("standard output") : "\"" + report.destination + "\"";
  statusStart(std::string("Trevask: exporting to ") + path.get());

  std::unique_ptr<kel::LightFileFactory> factory;
  try {
    factory = std::make_unique<kel::LightFileFactory>(path.get());
  } catch (const std::exception &e) {
    const auto *fileError = dynamic_cast<const kel::FileError *>(&e);
    report.failed = true;
    report.nothingWritten = true;
    // The factory's message may say more than the system's reason, after
    // the quoted path ("...\": its folder does not allow ...").
    const std::string what = e.what();
    const auto more = what.find("\": ");
    report.failure =
        "the scene file " + shownPath + " could not be opened" +
        (fileError ? std::string(": ") + std::strerror(fileError->error()) : std::string()) +
        (more != std::string::npos ? "; " + what.substr(more + 3) : std::string());
  }
  if (factory) {
    // The host removes the temporary file when it has to end at once.
    if (h) {
      h->temporaryFile(factory->temporaryPath());
      factory->setCommitCheck([h] { return h->testBreak(); });
    }
    // Only a complete scene may take the target's place; an export that
    // stopped half-way is thrown away and the earlier file kept.
    bool complete = false;
    std::string stopped;
    PhaseClock clock(report);
    try {
      {
        WrapperScope scope(*this, *factory);
        clock.lap("open");
        if (wrapper->getApi()) {
          kel::DefaultRTModule module;
          configureModule(module, true);
          wrapper->apply(module);
          exportDocument(doc);
          checkForBreak();
          clock.lap("translate");
          complete = true;
        } else {
          stopped = "the scene writer could not be made";
        }
      }
    } catch (const CommandCancelled &) {
      report.cancelled = true;
    } catch (const std::exception &e) {
      stopped = "the export stopped: " + trimmed(e.what());
    } catch (...) {
      stopped = "the export stopped: an unexpected error";
    }
    // The mesh scratch buffers go back to the system now, while the disk is
    // still taking the scene, rather than after the close has waited for it.
    releaseMeshBuffers();
    if (complete) {
      // Close explicitly so that a failed close reaches the report; the
      // destructor then has nothing left to close.
      try {
        factory->releaseApi();
      } catch (const std::exception &e) {
        const auto *fileError = dynamic_cast<const kel::FileError *>(&e);
        complete = false;
        report.cancelled = fileError && fileError->error() == ECANCELED;
        stopped =
            std::string("the scene could not be completed") +
            (fileError ? std::string(": ") + std::strerror(fileError->error()) : std::string());
      }
      clock.lap("finish");
      report.written = complete;
    }
    if (!complete) {
      const bool untouched = factory->discard();
      report.failed = !report.cancelled;
      std::string left;
      if (untouched) {
        report.nothingWritten = true;
        left = factory->hadEarlierFile() ? "the earlier file " + shownPath + " was kept"
                                         : std::string("no file was made");
        report.failure = report.cancelled ? "nothing written; " + left : stopped + "; " + left;
      } else {
        left = report.destination == "-" ? std::string("the scene on standard output is incomplete")
                                         : "the scene file " + shownPath + " is incomplete";
        report.failure = report.cancelled ? left : stopped + "; " + left;
      }
    }
    if (h)
      h->temporaryFile(std::string());
    factory.reset();
  }
  statusEnd();
  printReport("Export");
  return true;
}

// ---------------------------------------------------------------- document export

void Exporter::exportDocument(hostapi::Document *doc) {
  document = doc;
  documentFolder.clear();
  progressValue = 0;
  statusHold_ = 0;
  if (!doc || !wrapper || !wrapper->getApi())
    return;

  // Everything below reads the document at its start time (or at the frame
  // the host exports).
  TimeRestore restore(*doc, doc->getTime());
  doc->setTime(readTime_ ? *readTime_ : doc->getMinTime());
  doc->executePasses();

  const hostapi::Filename folder = doc->getFolder();
  if (!folder.empty())
    documentFolder = folder.getString().bytes();

  const std::string sceneName = documentSceneName(*doc);

  // Cameras, before and outside the root group.
  CameraList cameras;
  for (hostapi::Object *object = doc->firstObject(); object; object = object->next())
    collectCameras(*this, object, cameras);
  for (hostapi::Object *camera : cameras)
    exportCamera(*this, camera);

  // The root group mirrors z once for everything below it.
  wrapper->beginGroup(sceneName);
  wrapper->getApi()->transform(kZMirror);
  wrapper->getApi()->attribute("source file", "source file");

  // What an Update refreshes: the selected elements, texture tags aside (a
  // sync Update brings its own set).
  if (!syncMode) {
    updateSet.clear();
    const std::vector<hostapi::Node *> selection = doc->getSelection();
    if (updateMode) {
      for (hostapi::Node *node : selection)
        if (node && node->getType() != hostapi::kTagTexture)
          updateSet.insert(node->guid());
    }
  }

  // The top-level objects, each with an equal share of the progress.
  std::int32_t n = 0;
  for (hostapi::Object *object = doc->firstObject(); object; object = object->next())
    ++n;
  if (n > 0) {
    const float share = 1.0f / static_cast<float>(n);
    const TextureTagList top{nullptr};
    for (hostapi::Object *object = doc->firstObject(); object; object = object->next())
      exportObject(*this, object, top, true, true, false, share);
  }

  wrapper->endGroup();
  // The document's time is restored as `restore` goes.
}

// ---------------------------------------------------------------- report

void Exporter::printReport(const char *command) {
  for (const std::string &line : reportLines(report, command))
    consoleLine(line);
  if (hostapi::Host *h = hostapi::host())
    h->commandReport(commandReport(report, command));
  if (hostapi::Host *h = hostapi::host())
    h->commandEnded(reportOutcome(report), reportReason(report, command));
}

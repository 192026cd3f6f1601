/*
 * Ties the menu entries to the exporter's flows through a table of member function pointers, and
 * passes host callbacks on to the exporter and the live sync. Exceptions from those calls are
 * caught here and reported on the console if a host is present. The callbacks answer true whatever
 * the outcome.
 */
#include "commands.h"

#include "c4dloader.h"
#include "c4dsync.h"
#include "host_ids.h"

namespace trevask_plugin {

namespace {
const CommandInfo kCommands[] = {
    {hostapi::kCommandRender, "Render", "Render in Trevask", "render.png", &Exporter::runRender},
    {hostapi::kCommandUpdate, "Update", "Update Trevask scene", "update.png", &Exporter::runUpdate},
    {hostapi::kCommandExport, "Export", "Export to .vdx", "export.png", &Exporter::runExport},
};
} // namespace

const CommandInfo *commandTable(std::size_t &count) {
  count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

bool TrevaskCommand::execute(hostapi::Document *doc, void *) {
  // The flows report their own failures on the host console and tell the
  // host how they ended; nothing may escape into the host.
  try {
    if (exporter_ && flow_)
      (exporter_->*flow_)(doc);
  } catch (...) {
    if (hostapi::Host *h = hostapi::host()) {
      h->consolePrint("Trevask: the command stopped on an unexpected error.");
      h->commandEnded(hostapi::CommandOutcome::Failed,
                      "the command stopped on an unexpected error");
    }
  }
  // The flow's own bool is dropped, and a null exporter_ or flow_ also ends here with true.
  return true;
}

bool LiveSyncCommand::execute(hostapi::Document *doc, void *) {
  try {
    if (sync_)
      sync_->toggle(doc);
  } catch (...) {
    if (hostapi::Host *h = hostapi::host())
      h->consolePrint("Trevask: the command stopped on an unexpected error.");
  }
  return true;
}

bool LiveSyncListener::coreMessage(std::int32_t id) {
  if (id != hostapi::kCoreMessageChange || !sync_)
    return true;
  try {
    hostapi::Host *h = hostapi::host();
    // Without a host the sync is still told of the change, with a null document.
    sync_->documentChanged(h ? h->activeDocument() : nullptr);
  } catch (...) {
    if (hostapi::Host *h = hostapi::host())
      h->consolePrint("Trevask Live sync: the update stopped on an unexpected error.");
  }
  return true;
}

} // namespace trevask_plugin

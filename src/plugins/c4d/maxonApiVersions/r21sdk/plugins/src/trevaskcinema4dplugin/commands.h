// The menu commands. Each holds a pointer to the one exporter and runs one of
// its flows; the live sync listens to the host's change messages.
#pragma once

#include "hostapi.h"

class Exporter;
class LiveSync;

namespace trevask_plugin {

struct CommandInfo {
  std::int32_t id;
  const char *name;
  const char *help;
  const char *icon; // image file under the plugin's res folder
  bool (Exporter::*flow)(hostapi::Document *);
};

// Registration order.
const CommandInfo *commandTable(std::size_t &count);

// What every command of the plugin answers alike: enabled, no sub-ids or
// options, no layout, no script name.
class PluginCommand : public hostapi::CommandData {
public:
  bool executeSubId(hostapi::Document *, std::int32_t) override { return false; }
  bool executeOptionId(hostapi::Document *, std::int32_t) override { return false; }
  std::int32_t getState(hostapi::Document *, void *) override { return 0x40000000; }
  bool restoreLayout(void *) override { return false; }
  bool hostQuery() override { return true; }
  hostapi::String getScriptName() override { return hostapi::String(); }
  bool message(std::int32_t, void *) override { return true; }
};

class TrevaskCommand : public PluginCommand {
public:
  TrevaskCommand(Exporter *exporter, bool (Exporter::*flow)(hostapi::Document *))
      : exporter_(exporter), flow_(flow) {}

  bool execute(hostapi::Document *doc, void *parentWindow) override;

private:
  Exporter *exporter_;
  bool (Exporter::*flow_)(hostapi::Document *);
};

// The Live sync toggle.
class LiveSyncCommand : public PluginCommand {
public:
  explicit LiveSyncCommand(LiveSync *sync) : sync_(sync) {}

  bool execute(hostapi::Document *doc, void *parentWindow) override;

private:
  LiveSync *sync_;
};

// Hands the host's change messages to the live sync, with the active
// document.
class LiveSyncListener : public hostapi::MessageData {
public:
  explicit LiveSyncListener(LiveSync *sync) : sync_(sync) {}
  bool coreMessage(std::int32_t id) override;

private:
  LiveSync *sync_;
};

constexpr const char *kLiveSyncName = "Live sync";
constexpr const char *kLiveSyncHelp = "Keep Trevask in sync";
constexpr const char *kLiveSyncIcon = "livesync.png";

} // namespace trevask_plugin

// The three menu commands. Each holds a pointer to the one exporter and runs
// one of its flows.
#pragma once

#include "hostapi.h"

class Exporter;

namespace trevask_plugin {

struct CommandInfo {
  std::int32_t id;
  const char *name;
  const char *help;
  const char *icon; // image file under the plugin's res folder
  bool (Exporter::*flow)(hostapi::Document *);
};

constexpr std::int32_t kRenderCommandId = 1033591;
constexpr std::int32_t kUpdateCommandId = 1034393;
constexpr std::int32_t kExportCommandId = 1034420;

// Registration order.
const CommandInfo *commandTable(std::size_t &count);

class TrevaskCommand : public hostapi::CommandData {
public:
  TrevaskCommand(Exporter *exporter, bool (Exporter::*flow)(hostapi::Document *))
      : exporter_(exporter), flow_(flow) {}

  bool execute(hostapi::Document *doc, void *parentWindow) override;
  bool executeSubId(hostapi::Document *, std::int32_t) override { return false; }
  bool executeOptionId(hostapi::Document *, std::int32_t) override { return false; }
  std::int32_t getState(hostapi::Document *, void *) override { return 0x40000000; }
  bool restoreLayout(void *) override { return false; }
  bool hostQuery() override { return true; }
  hostapi::String getScriptName() override { return hostapi::String(); }
  bool message(std::int32_t, void *) override { return true; }

private:
  Exporter *exporter_;
  bool (Exporter::*flow_)(hostapi::Document *);
};

} // namespace trevask_plugin

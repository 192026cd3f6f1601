// The library entry: the host's messages, plugin start and end, the module
// declaration.
#include "commands.h"

#include "c4dloader.h"
#include "c4dsync.h"
#include "host_ids.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#define TREVASK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::int32_t kMinimumHostVersion = 21000;

const char *const kDependencies[] = {"net.maxon.core.framework", "net.maxon.c4d.cinema.framework",
                                     nullptr};

// Kept from the first accepted message 1 until the last reference goes.
char *gPluginPath = nullptr;
int gReferences = 0;

// The one exporter; it lives until the library is unloaded.
std::unique_ptr<Exporter> gExporter;
// The live sync on it, as long.
std::unique_ptr<LiveSync> gLiveSync;

std::string pluginFolder() {
  std::string path = gPluginPath ? gPluginPath : "";
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool pluginStart() {
  if (!gExporter)
    gExporter = std::make_unique<Exporter>();
  if (!gLiveSync)
    gLiveSync = std::make_unique<LiveSync>(
        [exporter = gExporter.get()](hostapi::Document *doc, const SyncChanges &changes) {
          return exporter->runSyncUpdate(doc, changes);
        });
  hostapi::Host *host = hostapi::host();
  if (!host)
    return true;
  std::size_t count = 0;
  const trevask_plugin::CommandInfo *commands = trevask_plugin::commandTable(count);
  const std::string res = pluginFolder() + "res/";
  for (std::size_t i = 0; i < count; ++i) {
    const trevask_plugin::CommandInfo &info = commands[i];
    hostapi::Icon *icon = host->loadIcon(hostapi::Filename(res + info.icon), 1.0);
    // The host owns the command from here on, registered or refused; a
    // refused one is simply absent from the menu.
    host->registerCommand(info.id, info.name, 0, icon, info.help,
                          new trevask_plugin::TrevaskCommand(gExporter.get(), info.flow));
  }
  hostapi::Icon *icon = host->loadIcon(hostapi::Filename(res + trevask_plugin::kLiveSyncIcon), 1.0);
  host->registerCommand(hostapi::kCommandLiveSync, trevask_plugin::kLiveSyncName, 0, icon,
                        trevask_plugin::kLiveSyncHelp,
                        new trevask_plugin::LiveSyncCommand(gLiveSync.get()));
  host->registerMessage(hostapi::kMessageLiveSync, "Trevask live sync",
                        new trevask_plugin::LiveSyncListener(gLiveSync.get()));
  return true;
}

void pluginEnd() {}

bool pluginMessage(std::int32_t id, void *) {
  return id == 0 || id == 1;
}

int initialize(const char *path, const hostapi::FunctionTable *table) {
  if (gPluginPath) {
    ++gReferences; // later messages only count references
    return 1;
  }
  if (!path || !*path || !table || table->version < kMinimumHostVersion)
    return -3;
  const std::size_t length = std::strlen(path);
  gPluginPath = static_cast<char *>(std::malloc(length + 1));
  if (!gPluginPath)
    return -3;
  std::memcpy(gPluginPath, path, length + 1);
  gReferences = 1;
  hostapi::setFunctionTable(table);
  Exporter::setPluginPath(gPluginPath);
  return 1;
}

int release() {
  if (gReferences > 0 && --gReferences == 0) {
    pluginEnd();
    // A live library kept loaded after a failed live link goes with the plugin.
    Exporter::releaseLiveLink();
    std::free(gPluginPath);
    gPluginPath = nullptr;
    // The host's table is not ours to keep beyond the last reference.
    hostapi::setFunctionTable(nullptr);
  }
  return 1;
}

} // namespace

TREVASK_EXPORT const hostapi::ModuleDeclaration c4d_module_declaration = {"net.zentho.trevask8",
                                                                          kDependencies};

TREVASK_EXPORT int c4d_main(int message, void *p1, void *p2, void *p3) {
  (void)p3;
  switch (message) {
  case 1:
    return initialize(static_cast<const char *>(p1),
                      static_cast<const hostapi::FunctionTable *>(p2));
  case 2:
    return pluginStart() ? 1 : 0;
  case 3:
    return release();
  case 4:
    return 5;
  case 6:
    return pluginMessage(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p1)), p2) ? 1
                                                                                             : -1;
  default:
    return -1;
  }
}

// The live library loader.
#include "trevasklive_loader.h"

#include "Log.h"
#include "TrevaskLive.h"
#include "trevask_install.h"

#include <dlfcn.h>
#include <string>

namespace {

trevask_live_loader *g_loader = nullptr;

void *openLibrary(const std::string &path) {
  KEL_LOG(kel::LogLevel::Debug) << "shared_library_open: " << path;
  return ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

// Loads the live library of the installation found for the version range into
// a fresh record.
bool loadInto(trevask_live_loader &record, int minVersion, int maxVersion) {
  if (record.live != nullptr)
    return false;
  int foundVersion = -1;
  const std::string folder = kel::findLiveLibraryFolder(minVersion, maxVersion, foundVersion);
  if (folder.empty())
    return false;
  const std::string base = foundVersion > 5 ? "keltrevasklive6" : "keltrevasklive";
  const std::string installed = folder + "/" + base + ".so";
  // The second place is the folder of the plugin library itself, never the
  // current directory: whatever folder the host was started from is not ours.
  const std::string &plugin = kel::pluginFolder();
  if (record.handle == nullptr) {
    record.handle = openLibrary(installed);
    if (record.handle == nullptr && !plugin.empty())
      record.handle = openLibrary(plugin + "/" + base + ".so");
    if (record.handle == nullptr) {
      KEL_LOG(kel::LogLevel::Warning) << "NO shared handle";
      return false;
    }
  }
  if (void *symbol = ::dlsym(record.handle, kTrevaskLiveEntryPoint)) {
    const auto entry = reinterpret_cast<TrevaskLiveEntry>(symbol);
    record.live = entry();
  }
  KEL_LOG(kel::LogLevel::Debug4) << "Trevask live: " << kel::formatPointer(record.live);
  return record.live != nullptr;
}

// The live object of the loaded library, loading it first when needed.
TrevaskLive *liveObject(int minVersion, int maxVersion) {
  if (g_loader == nullptr) {
    g_loader = new trevask_live_loader();
    if (!loadInto(*g_loader, minVersion, maxVersion)) {
      kel_release_live();
      return nullptr;
    }
  }
  return g_loader->live;
}

} // namespace

kelScene_api *kel_get_scene_api(int minVersion, int maxVersion) {
  TrevaskLive *live = liveObject(minVersion, maxVersion);
  return live != nullptr ? live->sceneApi() : nullptr;
}

kelQuery_api *kel_get_query_api(int minVersion, int maxVersion) {
  KEL_LOG(kel::LogLevel::Debug4) << "kel_get_query_api -> trevask_live_loader: "
                                 << kel::formatPointer(g_loader);
  TrevaskLive *live = liveObject(minVersion, maxVersion);
  return live != nullptr ? live->queryApi() : nullptr;
}

void kel_release_live() {
  if (g_loader != nullptr) {
    if (g_loader->live != nullptr)
      g_loader->live->destroy();
    if (g_loader->handle != nullptr)
      ::dlclose(g_loader->handle);
    delete g_loader;
  }
  g_loader = nullptr;
}

const trevask_live_loader *kel_live_loader() {
  return g_loader;
}

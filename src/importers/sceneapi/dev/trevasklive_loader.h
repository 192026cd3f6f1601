// The live library loader: finds the renderer's live library in its
// installation, loads it at most once at a time, and hands out its scene API
// and query interface. One loader record per process; not locked, used from
// the host's main thread only.
#pragma once

class kelScene_api;
class kelQuery_api;
class TrevaskLive;

// The loader record: owns the live object and the library handle.
struct trevask_live_loader {
  TrevaskLive *live = nullptr;
  void *handle = nullptr;
};

// The live library's scene API, or null when the library cannot be found,
// loaded or initialised. The version range steers the installation search of
// the first call; while loaded, later calls reuse the library.
kelScene_api *kel_get_scene_api(int minVersion, int maxVersion);
// The same for the query interface.
kelQuery_api *kel_get_query_api(int minVersion, int maxVersion);
// Destroys the live object, closes the library and drops the record.
void kel_release_live();
// The current record, null while nothing is loaded.
const trevask_live_loader *kel_live_loader();

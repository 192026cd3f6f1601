// TrevaskLive: the root object of the renderer's live library, returned by its
// one exported entry point
//
//   extern "C" TrevaskLive *trevask_live_initialize();
//
// The library is compiled against this table of virtual operations: the
// positions (counted from 1) are fixed.
#pragma once

class kelScene_api;
class kelQuery_api;

class TrevaskLive {
public:
  virtual void reserved1() = 0; // 1: never called by the plugin
  // 2: releases the object and everything it handed out; the library can be
  // closed afterwards.
  virtual void destroy() = 0;
  // 3: the library's scene API, or null; the object keeps ownership. It adds
  // connect(host, port, mode), disconnect() and id(n) to the scene operations:
  // id is accepted before connecting; after a successful connect every
  // operation reaches the renderer on that port.
  virtual kelScene_api *sceneApi() = 0;
  // 4: the library's query interface, or null; the object keeps ownership.
  virtual kelQuery_api *queryApi() = 0;

protected:
  ~TrevaskLive() = default; // ended through destroy()
};

// The name of the entry point and its type.
inline constexpr const char *kTrevaskLiveEntryPoint = "trevask_live_initialize";
using TrevaskLiveEntry = TrevaskLive *(*)();

// A scripted live library for the unit tests of the loader and the live
// factory. A test copies it into an installation tree, opens that copy itself
// to reach the script (the loader then gets the same library), and reads back
// every call the plugin made.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeLiveScript {
  // Answers of listInstances in turn, across loads of the library; the last
  // one repeats. No answers: null.
  std::vector<std::string> listings;
  std::size_t nextListing = 0;
  // sceneInfo per attached process id; a missing id answers null.
  std::map<std::int64_t, std::string> sceneInfos;
  std::set<std::int64_t> refuseAttach;
  // Ports on which connect succeeds.
  std::set<int> acceptingPorts;
  bool initializeReturnsNull = false;
  bool noSceneApi = false;
  bool noQueryApi = false;
  // "initialize", "id 1", "connect localhost 3200 4", "disconnect", "destroy",
  // "listInstances", "attach 12", "detach", "sceneInfo", and every other scene
  // operation after connect by its name.
  std::vector<std::string> calls;

  void reset() { *this = FakeLiveScript(); }
};

using FakeLiveScriptAccess = FakeLiveScript *(*)();
inline constexpr const char *kFakeLiveScriptSymbol = "fake_live_script";

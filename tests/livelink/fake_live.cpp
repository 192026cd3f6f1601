// The scripted live library (see fake_live.h).
#include "fake_live.h"

#include "NullSceneApi.h"
#include "TrevaskLive.h"
#include "kelQuery_api.h"

#include <string>

namespace {

// Lives outside FakeLive, so the log outlasts destroy() and spans several initialisations.
FakeLiveScript g_script;

// Logs the calls overridden here; the rest of the interface comes from NullSceneApi.
class FakeSceneApi : public NullSceneApi {
public:
  bool connect(const char *host, int port, int mode) override {
    // Logged before the port is checked, so refused attempts show up too.
    g_script.calls.push_back("connect " + std::string(host) + " " + std::to_string(port) + " " +
                             std::to_string(mode));
    return g_script.acceptingPorts.count(port) != 0;
  }
  int disconnect() override {
    g_script.calls.push_back("disconnect");
    return 0;
  }
  void id(unsigned n) override { g_script.calls.push_back("id " + std::to_string(n)); }
  bool beginGroup(const char *name, int) override {
    g_script.calls.push_back("beginGroup " + std::string(name));
    return true;
  }
};

class FakeQueryApi final : public kelQuery_api {
public:
  const char *listInstances() override {
    g_script.calls.push_back("listInstances");
    if (g_script.listings.empty())
      return nullptr;
    std::size_t &next = g_script.nextListing;
    // Stays on the last listing once all are used: with two listings the third call returns the
    // second again. The check for an empty list above keeps size() - 1 from wrapping around.
    const std::size_t index = next < g_script.listings.size() ? next : g_script.listings.size() - 1;
    ++next;
    // sceneInfo shares this buffer, so the returned pointer holds until the next call of either
    // method.
    text_ = g_script.listings[index];
    return text_.c_str();
  }
  bool attachInstance(std::int64_t processId) override {
    g_script.calls.push_back("attach " + std::to_string(processId));
    if (g_script.refuseAttach.count(processId) != 0)
      return false;
    // Set on success alone; sceneInfo looks up its answer by this id.
    attached_ = processId;
    return true;
  }
  int reserved3() override { return 0; }
  bool detachInstance() override {
    g_script.calls.push_back("detach");
    attached_ = -1;
    return true;
  }
  int reserved5() override { return 0; }
  int reserved6() override { return 0; }
  const char *sceneInfo() override {
    g_script.calls.push_back("sceneInfo");
    const auto found = g_script.sceneInfos.find(attached_);
    if (found == g_script.sceneInfos.end())
      return nullptr;
    text_ = found->second;
    return text_.c_str();
  }

private:
  std::int64_t attached_ = -1;
  std::string text_;
};

class FakeLive final : public TrevaskLive {
public:
  void reserved1() override {}
  void destroy() override {
    g_script.calls.push_back("destroy");
    // Requires an object made with new, as trevask_live_initialize does; the scene and query
    // interfaces are members and end with it.
    delete this;
  }
  kelScene_api *sceneApi() override { return g_script.noSceneApi ? nullptr : &scene_; }
  kelQuery_api *queryApi() override { return g_script.noQueryApi ? nullptr : &query_; }

private:
  FakeSceneApi scene_;
  FakeQueryApi query_;
};

} // namespace

// C linkage and default visibility let the function be looked up by its plain name.
extern "C" __attribute__((visibility("default"))) TrevaskLive *trevask_live_initialize() {
  g_script.calls.push_back("initialize");
  if (g_script.initializeReturnsNull)
    return nullptr;
  return new FakeLive();
}

extern "C" __attribute__((visibility("default"))) FakeLiveScript *fake_live_script() {
  return &g_script;
}

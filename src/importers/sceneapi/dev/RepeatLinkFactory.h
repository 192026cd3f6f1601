// kel::RepeatLinkFactory: the scene factory of the Render and Update flows.
// It lists the running renderers through the live library's query interface,
// chooses one by version and scene, launches the installed renderer when none
// fits, and connects the live library's scene API to it.
#pragma once

#include "LightFactory.h"

#include <string>

namespace kel {

class RepeatLinkFactory : public LightFactory {
public:
  RepeatLinkFactory();
  ~RepeatLinkFactory() override;
  RepeatLinkFactory(const RepeatLinkFactory &) = delete;
  RepeatLinkFactory &operator=(const RepeatLinkFactory &) = delete;

  kelScene_api *createApi() override;
  void writeHeader(kelSceneapi_oo &wrapper) override;
  void releaseApi() override;

  void setVersionRange(int minVersion, int maxVersion);
  void setSceneName(const std::string &name);
  void setAcceptAnyInstance(bool accept);
  bool matchedScene() const;
  // Why the last createApi gave no scene API; empty after a success.
  const std::string &errorText() const;

  // The renderer the last createApi connected to.
  struct RendererReached {
    std::string version; // the installation's major version; empty when unknown
    long pid = 0;        // from the renderer listing; 0 when unknown
    int port = 0;
    bool launched = false;        // started by this factory
    bool foundByPortScan = false; // connected by trying the live-link ports
  };
  const RendererReached &reached() const;

  // After the scene was sent and the scene API released: asks the renderer
  // reached, through the query interface, which scene it shows, polling for
  // up to `timeoutMs` while it takes the scene in.
  struct DeliveryCheck {
    enum class Result { Confirmed, NotConfirmed, NotDelivered };
    Result result = Result::NotDelivered;
    std::string sceneShown; // the scene found, when confirmed
    std::string why;        // when not delivered or not confirmed
    int waitedSeconds = 0;
  };
  DeliveryCheck confirmDelivery(const std::string &sceneName, int timeoutMs);

  // How often the listing is polled after a launch (at most count - 1 polls,
  // none below 2) and how long each poll sleeps, in milliseconds. The defaults
  // are 20 and 1000.
  void setRetryCount(int count);
  void setRetryWait(int milliseconds);

private:
  bool findAndConnect();
  struct State;
  State *state_ = nullptr;
};

} // namespace kel

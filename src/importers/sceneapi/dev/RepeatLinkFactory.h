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
  // Only a running renderer that shows the scene of setSceneName: none
  // launched, no other taken (the live sync's Updates).
  void setRequireScene(bool require);
  bool matchedScene() const;
  // Why the last createApi gave no scene API; empty after a success.
  const std::string &errorText() const;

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

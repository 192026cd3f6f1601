// kel::RepeatLinkFactory: the scene factory of the Render and Update flows.
// It lists the running renderers through the live library's query interface,
// chooses one by version and scene, launches the installed renderer when none
// fits, and connects the live library's scene API to it. After the scene is
// sent it can ask the renderer reached whether it now shows the scene.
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
  // Ends the link (the live library's disconnect). A disconnect that answers
  // anything but 0 says that the scene did not all go out: the send failed.
  void releaseApi() override;
  // Drops the link without ending the scene (a cancelled or failed export):
  // the live library is released without a disconnect, so the renderer
  // finds the scene cut rather than complete.
  void abandonApi();
  // True once a disconnect answered that the link broke during the send.
  bool sendFailed() const;

  void setVersionRange(int minVersion, int maxVersion);
  void setSceneName(const std::string &name);
  void setAcceptAnyInstance(bool accept);
  // Only a running renderer that shows the scene of setSceneName: none
  // launched, no other taken (the live sync's Updates).
  void setRequireScene(bool require);
  // Among the renderers that show the scene, the one of this process is
  // taken when it is listed (the live sync keeps to the renderer that the
  // last Render or Update reached); 0, the default: the highest version.
  void setPreferredProcess(long pid);
  bool matchedScene() const;
  // Why the last createApi gave no scene API; empty after a success.
  const std::string &errorText() const;

  // How often the listing is polled after a launch (at most count - 1 polls,
  // none below 2) and how long each poll sleeps, in milliseconds. The defaults
  // are 20 and 1000.
  void setRetryCount(int count);
  void setRetryWait(int milliseconds);

  // How long a renderer may stay silent before it counts as stalled for
  // good, in milliseconds; the default, 10000, is the live library's send
  // deadline. With setRequireScene, a listed renderer that does not answer
  // is waited for up to this long before the Update gives up; the delivery
  // check of such an Update waits as long.
  void setStallLimit(int milliseconds);
  int stallLimit() const;
  // True when the last createApi gave up on a listed renderer that stayed
  // silent for the stall limit.
  bool stalled() const;

  // The renderer the last createApi connected to.
  struct RendererReached { // filled once connected; empty version when none
    std::string version;   // installation version, e.g. "9"
    long pid = 0;          // from its instance listing, 0 when unknown
    int port = 0;
    bool launched = false;        // launched by this command (else found running)
    bool foundByPortScan = false; // reached by the port scan, not by its listing
    int waitedMs = 0;             // how long it was waited for while it did not answer
  };
  const RendererReached &reached() const;

  struct DeliveryCheck {
    enum class Result { Confirmed, NotConfirmed, NotDelivered };
    Result result = Result::NotDelivered;
    std::string sceneShown; // the scene the renderer shows, when it answered
    std::string why;        // for NotDelivered: why (gone, shows another scene, ...)
    int waitedSeconds = 0;  // for NotConfirmed: the N in "not confirmed within N s"
  };
  // Asks the renderer reached, through the query interface, which scene it now
  // shows, polling for up to `timeoutMs` while it takes the scene in. Meant
  // for after the scene was sent: a scene API still held is released first,
  // so that the renderer has the whole scene. Not delivered at once when the
  // send failed (sendFailed), whatever the renderer says. Confirmed as soon as the
  // renderer's scene description names the scene. Not delivered when the
  // renderer's process is no longer listed, when it never answered while
  // listed, or when at the end it shows other scenes only. Otherwise (it shows
  // no scene yet, or it cannot be asked because no listed renderer has its
  // port) not confirmed.
  DeliveryCheck confirmDelivery(const std::string &sceneName, int timeoutMs);

private:
  bool findAndConnect();
  struct State;
  State *state_ = nullptr;
};

} // namespace kel

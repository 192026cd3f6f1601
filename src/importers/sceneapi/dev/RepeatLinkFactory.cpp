// kel::RepeatLinkFactory: choosing, launching and connecting to a renderer.
#include "RepeatLinkFactory.h"

#include "kelQuery_api.h"
#include "kelScene_api.h"
#include "live_answers.h"
#include "trevask_install.h"
#include "trevasklive_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kel {

namespace {

// Picks a renderer by asking the listed ones which scene they show, connects a scene API to it,
// and later checks that the sent scene arrived. createApi runs findAndConnect, which lists and
// chooses, waits for a silent renderer or launches one, then connects to the listed port or scans
// a fixed range. Settings and results share one State, so the setters have to run before
// createApi, and the renderer reached stays recorded for confirmDelivery. confirmDelivery closes
// the link first and then polls the listing until the scene shows or time runs out. A link already
// held is handed out again without a new choice.
constexpr int kFirstLivePort = 3141;
constexpr int kLastLivePort = 3151;
constexpr int kModeLearntPort = 4;
constexpr int kModeScan = 1;

using liveanswers::ListedRenderer;

// versionMajor 0 doubles as the "none" mark, so a default-constructed ListedRenderer has to carry
// 0. matched is true only when the instance was taken because it shows the wanted scene.
struct Choice {
  ListedRenderer instance; // versionMajor 0: nothing chosen
  bool matched = false;
  bool chosen() const { return instance.versionMajor != 0; }
  // Listed renderers that took the attachment but gave no scene description
  // (frozen, or busy past the query's deadline).
  std::vector<ListedRenderer> silent;
};

// "the renderer (process 4711, port 3141)", without the process when unknown.
std::string rendererName(long pid, int port) {
  return "the renderer (" + (pid > 0 ? "process " + std::to_string(pid) + ", " : std::string()) +
         "port " + std::to_string(port) + ")";
}

// How often an Update that waits for a silent renderer asks again.
constexpr int kStallPollMs = 250;

// How often a delivery check asks the renderer again.
constexpr int kConfirmPollMs = 100;

// Attaches to the listed renderers one after another, sorts them into candidates and ranks these
// at the end. A renderer that refuses the attachment is skipped and does not count as silent.
Choice chooseInstance(kelQuery_api &query, const std::vector<ListedRenderer> &instances,
                      const std::string &sceneName, bool acceptAny, long preferredPid) {
  ListedRenderer matching;
  bool preferredMatches = false;
  ListedRenderer any;
  ListedRenderer empty;
  std::vector<ListedRenderer> silent;
  for (const ListedRenderer &instance : instances) {
    if (!query.attachInstance(static_cast<std::int64_t>(instance.processId)))
      continue;
    const char *text = query.sceneInfo();
    if (text == nullptr) {
      silent.push_back(instance);
      query.detachInstance();
      continue;
    }
    // The text stays valid only until the next call on the interface, so it is parsed before
    // detachInstance.
    const liveanswers::SceneDescription scene =
        liveanswers::parseSceneDescription(text, sceneName, instance.versionMajor);
    const bool isEmpty = scene.empty;
    const bool isMatch = scene.matches;
    // The strict comparison keeps the first listed of equal versions, and the initial 0 lets any
    // positive version win.
    if (isEmpty && instance.versionMajor > empty.versionMajor)
      empty = instance;
    if (acceptAny && instance.versionMajor > any.versionMajor)
      any = instance;
    // The preferred process replaces a match found earlier, whatever its version, and
    // preferredMatches then keeps later, higher versions from displacing it.
    if (isMatch && preferredPid != 0 && instance.processId == preferredPid) {
      matching = instance;
      preferredMatches = true;
    } else if (isMatch && !preferredMatches && instance.versionMajor > matching.versionMajor) {
      matching = instance;
    }
    query.detachInstance();
  }
  Choice choice;
  choice.silent = std::move(silent);
  // A match beats any, and any beats empty. With version 9 showing the scene and version 10
  // showing another, 9 is taken; if neither matched, 10 is taken when acceptAny is set.
  if (matching.versionMajor != 0) {
    choice.instance = matching;
    choice.matched = true;
  } else if (any.versionMajor != 0) {
    choice.instance = any;
  } else {
    choice.instance = empty;
  }
  return choice;
}

} // namespace

// Settings from the setters and the results of the last connection. api is non-null only while a
// link is held.
struct RepeatLinkFactory::State {
  int retryCount = 20;
  int retryWait = 1000;
  kelScene_api *api = nullptr;
  int minVersion = 7;
  int maxVersion = 20;
  std::string sceneName;
  bool acceptAny = false;
  bool requireScene = false;
  long preferredPid = 0;
  bool matched = false;
  std::string errorText;
  unsigned linkId = 1;
  RendererReached reached;
  bool sendFailed = false;
  bool stalled = false;
  int stallLimitMs = 10000;
};

RepeatLinkFactory::RepeatLinkFactory() : state_(new State) {}

RepeatLinkFactory::~RepeatLinkFactory() {
  // Has to come before the delete, since releaseApi reads and writes the state.
  releaseApi();
  delete state_;
}

// Idempotent while a link is held: the same pointer comes back until releaseApi or abandonApi
// clears it. The live library keeps ownership, so callers do not delete it.
kelScene_api *RepeatLinkFactory::createApi() {
  state_->errorText.clear();
  if (state_->api != nullptr)
    return state_->api;
  if (findAndConnect())
    return state_->api;
  state_->api = nullptr;
  state_->errorText = "Failed to connect. " + state_->errorText;
  return nullptr;
}

void RepeatLinkFactory::writeHeader(kelSceneapi_oo &) {}

void RepeatLinkFactory::releaseApi() {
  if (state_->api == nullptr)
    return;
  // disconnect is a call on the live library's own object, so it has to come before
  // kel_release_live. The failure is only recorded here; confirmDelivery reports it.
  if (state_->api->disconnect() != 0)
    state_->sendFailed = true;
  kel_release_live();
  state_->api = nullptr;
}

void RepeatLinkFactory::abandonApi() {
  if (state_->api == nullptr)
    return;
  state_->api = nullptr;
  kel_release_live();
}

bool RepeatLinkFactory::sendFailed() const {
  return state_->sendFailed;
}

void RepeatLinkFactory::setStallLimit(int milliseconds) {
  // A negative limit becomes 0, with which findAndConnect gives up on a silent renderer at the
  // first look.
  state_->stallLimitMs = std::max(0, milliseconds);
}

int RepeatLinkFactory::stallLimit() const {
  return state_->stallLimitMs;
}

bool RepeatLinkFactory::stalled() const {
  return state_->stalled;
}

void RepeatLinkFactory::setVersionRange(int minVersion, int maxVersion) {
  state_->minVersion = minVersion;
  state_->maxVersion = maxVersion;
}

void RepeatLinkFactory::setSceneName(const std::string &name) {
  state_->sceneName = name;
}

void RepeatLinkFactory::setAcceptAnyInstance(bool accept) {
  state_->acceptAny = accept;
}

void RepeatLinkFactory::setRequireScene(bool require) {
  state_->requireScene = require;
}

void RepeatLinkFactory::setPreferredProcess(long pid) {
  state_->preferredPid = pid;
}

bool RepeatLinkFactory::matchedScene() const {
  return state_->matched;
}

const std::string &RepeatLinkFactory::errorText() const {
  return state_->errorText;
}

void RepeatLinkFactory::setRetryCount(int count) {
  state_->retryCount = count;
}

void RepeatLinkFactory::setRetryWait(int milliseconds) {
  state_->retryWait = milliseconds;
}

// Refers to the live state: the next createApi that connects anew resets it, and confirmDelivery
// may fill in the pid.
const RepeatLinkFactory::RendererReached &RepeatLinkFactory::reached() const {
  return state_->reached;
}

bool RepeatLinkFactory::findAndConnect() {
  State &s = *state_;
  // Cleared before anything can fail, because confirmDelivery reads an empty version as "no
  // renderer was reached".
  s.reached = RendererReached{};
  kelScene_api *api = kel_get_scene_api(s.minVersion, s.maxVersion);
  if (api == nullptr) {
    s.errorText = "Could not get a scene api. Please check your Trevask installation.\n";
    return false;
  }
  api->id(s.linkId);
  kelQuery_api *query = kel_get_query_api(s.minVersion, s.maxVersion);
  if (query == nullptr) {
    s.errorText = "Could not get a query api. Please check your Trevask installation.\n";
    return false;
  }

  // One full round of listing and choosing, repeated while waiting and after a launch. The listing
  // is parsed before chooseInstance makes further query calls, which would invalidate its text.
  const auto listAndChoose = [&] {
    const Choice choice = chooseInstance(
        *query, liveanswers::parseListing(query->listInstances(), s.minVersion, s.maxVersion),
        s.sceneName, s.acceptAny, s.preferredPid);
    s.matched = choice.matched;
    return choice;
  };
  s.reached = RendererReached();
  s.sendFailed = false;
  s.stalled = false;
  // Taken before the first listing, so time spent inside slow queries counts towards the stall
  // limit too.
  const auto start = std::chrono::steady_clock::now();
  Choice choice = listAndChoose();
  if (s.requireScene) {
    // A renderer that is listed but does not answer may only be frozen for a
    // moment: it is waited for, up to the stall limit, before the Update
    // gives up on it. The one the last delivery went to is waited for even
    // when another shows the scene.
    const auto waiting = [&](const Choice &c) -> const ListedRenderer * {
      // With a preferred process, only its own silence counts: if 4711 is silent while 4712 shows
      // the scene, the wait goes on, and other silent renderers are ignored. Without one, a silent
      // renderer is waited for only while no other matches.
      for (const ListedRenderer &r : c.silent)
        if (s.preferredPid != 0 ? r.processId == s.preferredPid : !c.matched)
          return &r;
      return nullptr;
    };
    const auto limit = std::chrono::milliseconds(s.stallLimitMs);
    bool waited = false;
    while (const ListedRenderer *silent = waiting(choice)) {
      waited = true;
      const auto silentFor = std::chrono::steady_clock::now() - start;
      if (silentFor >= limit) {
        std::string who = rendererName(silent->processId, silent->port);
        // Capitalises the "the" of rendererName for the start of a sentence.
        who[0] = 'T';
        // Rounds up to whole seconds: a limit of 1500 ms reads as 2 s.
        s.errorText =
            who + " has not answered for " + std::to_string((s.stallLimitMs + 999) / 1000) + " s.";
        s.stalled = true;
        return false;
      }
      // The sleep is cut to what is left of the limit: 9900 ms into 10000, it lasts 100 ms rather
      // than 250.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          limit - silentFor, std::chrono::milliseconds(kStallPollMs)));
      // Lists afresh instead of asking the same process again, so a renderer that has exited
      // meanwhile also ends the wait.
      choice = listAndChoose();
    }
    if (waited)
      s.reached.waitedMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    if (!choice.matched) {
      // Only the renderer that shows the scene will do: nothing is launched,
      // no other renderer is taken, no port is tried.
      s.errorText = "No running Trevask shows the scene \"" + s.sceneName + "\".";
      return false;
    }
  }
  bool launched = false;
  bool launchFailed = false;
  if (!choice.chosen()) {
    // A failed launch skips the polls, but the scan below still finds a
    // renderer that listens without being listed (one started by hand).
    launched = launchTrevask(s.minVersion, s.maxVersion);
    launchFailed = !launched;
    if (launched && s.retryCount >= 2) {
      // Makes at most retryCount - 1 rounds, so the defaults of 20 and 1000 ms sleep for about 19
      // s in all. The sleep comes before the check, which gives a renderer just found one more
      // retryWait before the connect.
      for (int poll = 0; poll < s.retryCount - 1; ++poll) {
        choice = listAndChoose();
        std::this_thread::sleep_for(std::chrono::milliseconds(s.retryWait > 0 ? s.retryWait : 0));
        if (choice.chosen())
          break;
      }
    }
  }

  bool connected = false;
  bool scanned = false;
  int port = 0;
  // A listed port is the only one tried: if this connect fails, no scan follows. A chosen renderer
  // without a port goes to the scan.
  if (choice.chosen() && choice.instance.port > 0) {
    port = choice.instance.port;
    connected = api->connect("localhost", port, kModeLearntPort);
  } else {
    scanned = true;
    for (port = kFirstLivePort; port <= kLastLivePort && !connected; ++port)
      connected = api->connect("127.0.0.1", port, kModeScan);
    // Undoes the loop's last increment: after a success on 3143 the loop ends with port at 3144.
    --port;
  }
  if (!connected) {
    s.errorText = launchFailed
                      ? "Unabled to launch Trevask. Please check your Trevask installation."
                      : "Could not connect on any known port. Please check your Trevask "
                        "installation and Live Link settings.";
    return false;
  }
  // Stored only after a successful connect, so releaseApi has no link to disconnect after a failed
  // attempt.
  s.api = api;
  RendererReached &reached = s.reached;
  reached.port = port;
  reached.launched = launched;
  reached.foundByPortScan = scanned;
  // The scan does not tell which process answered, so pid stays 0 after it and confirmDelivery has
  // to look the renderer up by port.
  if (!scanned) {
    reached.version = std::to_string(choice.instance.versionMajor);
    reached.pid = choice.instance.processId;
  } else if (choice.chosen()) {
    reached.version = std::to_string(choice.instance.versionMajor);
  } else {
    // Whatever answered on the port: the version of the installation whose
    // live library reached it.
    int installed = -1;
    findLiveLibraryFolder(s.minVersion, s.maxVersion, installed);
    // Falls back to the top of the range so that version is not left empty, which would count as
    // no renderer reached.
    reached.version = std::to_string(installed > 0 ? installed : s.maxVersion);
  }
  return true;
}

RepeatLinkFactory::DeliveryCheck RepeatLinkFactory::confirmDelivery(const std::string &sceneName,
                                                                    int timeoutMs) {
  using Result = DeliveryCheck::Result;
  State &s = *state_;
  // Starts as NotDelivered, which the early returns below rely on when they set only the reason.
  DeliveryCheck check;
  RendererReached &reached = s.reached;
  if (reached.version.empty()) {
    check.why = "no renderer was reached";
    return check;
  }
  // The scene is complete only once the link is closed.
  releaseApi();
  const int waitedSeconds = (std::max(0, timeoutMs) + 999) / 1000;
  // Has to be read before the query interface is fetched, so that the guard below releases the
  // live library only if it was not loaded beforehand.
  const bool wasLoaded = kel_live_loader() != nullptr;
  kelQuery_api *query = kel_get_query_api(s.minVersion, s.maxVersion);
  // Runs on every return path from here on. query must not be used after it.
  struct Unload {
    bool unload;
    ~Unload() {
      if (unload)
        kel_release_live();
    }
  } unload{!wasLoaded};
  const std::string where = "port " + std::to_string(reached.port);
  if (query == nullptr && s.sendFailed) {
    check.why = "the link to " + rendererName(reached.pid, reached.port) +
                " broke during the send; the scene did not all go out";
    return check;
  }
  if (query == nullptr) {
    check.result = Result::NotConfirmed;
    check.waitedSeconds = 0;
    check.why = "the renderer cannot be asked: no query interface";
    return check;
  }

  if (s.sendFailed) {
    // Whatever the renderer shows now, it is not all of this scene. The
    // listing, asked once, tells a renderer that died from a broken link.
    const std::vector<ListedRenderer> renderers =
        liveanswers::parseListing(query->listInstances(), s.minVersion, s.maxVersion);
    // Without a known pid the listing cannot prove the renderer gone, so the broken link is
    // reported instead.
    const bool listed = reached.pid == 0 || std::any_of(renderers.begin(), renderers.end(),
                                                        [&](const ListedRenderer &r) {
                                                          return r.processId == reached.pid;
                                                        });
    check.why = listed ? "the link to " + rendererName(reached.pid, reached.port) +
                             " broke during the send; the scene did not all go out"
                       : rendererName(reached.pid, reached.port) + " is gone";
    return check;
  }
  const int version = std::atoi(reached.version.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // listed and answered stay true once set, whereas shown holds only the latest readable
  // description.
  bool listed = false;
  bool answered = false;
  std::vector<std::string> shown;
  for (;;) {
    // A null listing counts as no answer for this round, not as a renderer that is gone.
    if (const char *listing = query->listInstances()) {
      const std::vector<ListedRenderer> renderers =
          liveanswers::parseListing(listing, s.minVersion, s.maxVersion);
      const auto found = std::find_if(renderers.begin(), renderers.end(), [&](const auto &r) {
        return reached.pid != 0 ? r.processId == reached.pid : r.port == reached.port;
      });
      if (found == renderers.end() && reached.pid != 0) {
        check.result = Result::NotDelivered;
        check.why =
            "the renderer (process " + std::to_string(reached.pid) + ", " + where + ") is gone";
        return check;
      }
      if (found != renderers.end()) {
        listed = true;
        // Keeps the pid of a renderer found by port. Later rounds then search by process, and its
        // disappearance is reported as gone.
        reached.pid = found->processId;
        if (query->attachInstance(static_cast<std::int64_t>(found->processId))) {
          const char *text = query->sceneInfo();
          answered = answered || text != nullptr;
          const liveanswers::SceneDescription scene =
              liveanswers::parseSceneDescription(text, sceneName, version);
          query->detachInstance();
          if (scene.readable) {
            if (scene.matches) {
              check.result = Result::Confirmed;
              check.sceneShown = sceneName;
              return check;
            }
            shown = scene.shown;
          }
        }
      }
    }
    // Checked after a round, so even a timeout of 0 asks once.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      break;
    // With a timeout of 250 ms and quick answers, the rounds fall at about 0, 100, 200 and 250 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(kConfirmPollMs)));
  }

  // The same names in two forms: for scenes A and B, plain A, B for sceneShown and each name in
  // quotes for the message.
  std::string shownNames;
  std::string shownText;
  for (const std::string &name : shown) {
    shownNames += (shownNames.empty() ? "" : ", ") + name;
    shownText += (shownText.empty() ? "\"" : ", \"") + name + "\"";
  }
  // Tested first: shown is also empty for a renderer that gave no text, which would otherwise end
  // as merely not confirmed.
  if (listed && !answered) {
    check.result = Result::NotDelivered;
    check.why =
        "the renderer (process " + std::to_string(reached.pid) + ", " + where + ") does not answer";
  } else if (!shown.empty()) {
    check.result = Result::NotDelivered;
    check.sceneShown = shownNames;
    check.why = "the renderer shows another scene: " + shownText;
  } else {
    // Reached when the renderer answered without naming a scene, or when no listed renderer had
    // the port.
    check.result = Result::NotConfirmed;
    check.waitedSeconds = waitedSeconds;
    check.why = listed ? "the renderer (process " + std::to_string(reached.pid) + ", " + where +
                             ") does not show the scene \"" + sceneName + "\""
                       : "no listed renderer has " + where + ", so it cannot be asked";
  }
  return check;
}

} // namespace kel

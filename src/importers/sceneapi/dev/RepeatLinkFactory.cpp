// kel::RepeatLinkFactory: choosing, launching and connecting to a renderer.
#include "RepeatLinkFactory.h"

#include "kelQuery_api.h"
#include "kelScene_api.h"
#include "trevask_install.h"
#include "trevasklive_loader.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <tinyxml2.h>
#include <vector>

namespace kel {

namespace {

constexpr int kFirstLivePort = 3141;
constexpr int kLastLivePort = 3151;
constexpr int kModeLearntPort = 4;
constexpr int kModeScan = 1;

// One running renderer as the query interface lists it.
struct Instance {
  int versionMajor = 0;
  std::int32_t processId = 0;
  int port = 0;
};

struct Choice {
  Instance instance; // versionMajor 0: nothing chosen
  bool matched = false;
  bool chosen() const { return instance.versionMajor != 0; }
};

// The first element called `name`: the element itself, then its descendants
// depth-first in document order.
const tinyxml2::XMLElement *findElement(const tinyxml2::XMLElement *element, const char *name) {
  if (element == nullptr)
    return nullptr;
  if (element->Name() != nullptr && std::string(element->Name()) == name)
    return element;
  for (const tinyxml2::XMLElement *child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (const tinyxml2::XMLElement *found = findElement(child, name))
      return found;
  }
  return nullptr;
}

// The decimal value of the first element called `name`; false when there is
// no such element or it holds no text.
bool readNumber(const tinyxml2::XMLElement *instance, const char *name, long &value) {
  const tinyxml2::XMLElement *element = findElement(instance, name);
  if (element == nullptr || element->FirstChild() == nullptr ||
      element->FirstChild()->ToText() == nullptr)
    return false;
  const char *text = element->FirstChild()->Value();
  if (text == nullptr)
    return false;
  value = std::strtol(text, nullptr, 10);
  return true;
}

// The renderers of the accepted versions, in listing order. A text without a
// root element lists nothing; an instance lacking one of its three values is
// left out.
std::vector<Instance> listInstances(kelQuery_api &query, int minVersion, int maxVersion) {
  std::vector<Instance> instances;
  const char *text = query.listInstances();
  if (text == nullptr)
    return instances;
  tinyxml2::XMLDocument document;
  document.Parse(text);
  if (document.Error())
    return instances;
  const tinyxml2::XMLElement *root = document.FirstChildElement();
  if (root == nullptr)
    return instances;
  for (const tinyxml2::XMLElement *element = root->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    long version = 0;
    long processId = 0;
    long port = 0;
    if (!readNumber(element, "version_major", version) ||
        !readNumber(element, "process_id", processId) ||
        !readNumber(element, "livelink_port", port))
      continue;
    if (version < minVersion || version > maxVersion)
      continue;
    Instance instance;
    instance.versionMajor = static_cast<int>(version);
    instance.processId = static_cast<std::int32_t>(processId);
    instance.port = static_cast<int>(port);
    instances.push_back(instance);
  }
  return instances;
}

// A scene is empty when the root's first child element has no grandchildren.
bool sceneIsEmpty(const tinyxml2::XMLElement *root) {
  const tinyxml2::XMLElement *first = root != nullptr ? root->FirstChildElement() : nullptr;
  if (first == nullptr)
    return false;
  for (const tinyxml2::XMLElement *child = first->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (child->FirstChildElement() != nullptr)
      return false;
  }
  return true;
}

// An element named `sceneName` within `levels` levels, outside inactive model sets.
bool sceneMatches(const tinyxml2::XMLElement *element, const std::string &sceneName, int levels) {
  if (element == nullptr || levels <= 0)
    return false;
  if (const char *modelset = element->Attribute("modelset");
      modelset != nullptr && std::string(modelset) != "active")
    return false;
  if (const char *name = element->Attribute("name"); name != nullptr && sceneName == name)
    return true;
  for (const tinyxml2::XMLElement *child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (sceneMatches(child, sceneName, levels - 1))
      return true;
  }
  return false;
}

Choice chooseInstance(kelQuery_api &query, const std::vector<Instance> &instances,
                      const std::string &sceneName, bool acceptAny) {
  Instance matching;
  Instance any;
  Instance empty;
  for (const Instance &instance : instances) {
    if (!query.attachInstance(static_cast<std::int64_t>(instance.processId)))
      continue;
    const char *text = query.sceneInfo();
    if (text == nullptr) {
      query.detachInstance();
      continue;
    }
    tinyxml2::XMLDocument document;
    document.Parse(text);
    // A text without a root element describes a scene that is neither empty
    // nor matching.
    const tinyxml2::XMLElement *root = document.Error() ? nullptr : document.FirstChildElement();
    const bool isEmpty = sceneIsEmpty(root);
    const bool isMatch =
        !sceneName.empty() && sceneMatches(root, sceneName, instance.versionMajor < 7 ? 3 : 4);
    if (isEmpty && instance.versionMajor > empty.versionMajor)
      empty = instance;
    if (acceptAny && instance.versionMajor > any.versionMajor)
      any = instance;
    if (isMatch && instance.versionMajor > matching.versionMajor)
      matching = instance;
    query.detachInstance();
  }
  Choice choice;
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

struct RepeatLinkFactory::State {
  int retryCount = 20;
  int retryWait = 1000;
  kelScene_api *api = nullptr;
  int minVersion = 7;
  int maxVersion = 20;
  std::string sceneName;
  bool acceptAny = false;
  bool matched = false;
  std::string errorText;
  unsigned linkId = 1;
  RendererReached reached;
};

RepeatLinkFactory::RepeatLinkFactory() : state_(new State) {}

RepeatLinkFactory::~RepeatLinkFactory() {
  releaseApi();
  delete state_;
}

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
  state_->api->disconnect();
  kel_release_live();
  state_->api = nullptr;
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

bool RepeatLinkFactory::findAndConnect() {
  State &s = *state_;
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

  const auto listAndChoose = [&] {
    const Choice choice = chooseInstance(*query, listInstances(*query, s.minVersion, s.maxVersion),
                                         s.sceneName, s.acceptAny);
    s.matched = choice.matched;
    return choice;
  };
  s.reached = RendererReached();
  Choice choice = listAndChoose();
  if (!choice.chosen()) {
    s.reached.launched = true;
    if (!launchTrevask(s.minVersion, s.maxVersion)) {
      s.errorText = "Unabled to launch Trevask. Please check your Trevask installation.";
      return false;
    }
    if (s.retryCount >= 2) {
      for (int poll = 0; poll < s.retryCount - 1; ++poll) {
        choice = listAndChoose();
        std::this_thread::sleep_for(std::chrono::milliseconds(s.retryWait > 0 ? s.retryWait : 0));
        if (choice.chosen())
          break;
      }
    }
  }

  bool connected = false;
  if (choice.chosen() && choice.instance.port > 0) {
    connected = api->connect("localhost", choice.instance.port, kModeLearntPort);
    s.reached.version = std::to_string(choice.instance.versionMajor);
    s.reached.pid = choice.instance.processId;
    s.reached.port = choice.instance.port;
  } else {
    for (int port = kFirstLivePort; port <= kLastLivePort && !connected; ++port) {
      connected = api->connect("127.0.0.1", port, kModeScan);
      s.reached.port = port;
    }
    s.reached.foundByPortScan = true;
  }
  if (!connected) {
    s.errorText = "Could not connect on any known port. Please check your Trevask installation "
                  "and Live Link settings.";
    return false;
  }
  s.api = api;
  return true;
}

const RepeatLinkFactory::RendererReached &RepeatLinkFactory::reached() const {
  return state_->reached;
}

RepeatLinkFactory::DeliveryCheck RepeatLinkFactory::confirmDelivery(const std::string &sceneName,
                                                                    int timeoutMs) {
  State &s = *state_;
  DeliveryCheck check;
  const std::string who = s.reached.pid > 0
                              ? "the renderer (process " + std::to_string(s.reached.pid) + ")"
                              : std::string("the renderer");
  if (s.reached.pid <= 0) {
    check.result = DeliveryCheck::Result::NotConfirmed;
    check.why = who + " is not in the renderer listing and cannot be asked";
    return check;
  }
  const bool loaded = kel_live_loader() != nullptr;
  kelQuery_api *query = kel_get_query_api(s.minVersion, s.maxVersion);
  if (query == nullptr) {
    check.result = DeliveryCheck::Result::NotConfirmed;
    check.why = "the query interface could not be loaded again";
    return check;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    bool listed = false;
    for (const Instance &instance : listInstances(*query, s.minVersion, s.maxVersion))
      listed = listed || instance.processId == s.reached.pid;
    if (!listed || !query->attachInstance(static_cast<std::int64_t>(s.reached.pid))) {
      check.why = who + " is no longer running";
      break;
    }
    const char *text = query->sceneInfo();
    const std::string info = text != nullptr ? text : "";
    query->detachInstance();
    if (text == nullptr) {
      check.why = who + " does not answer";
      break;
    }
    tinyxml2::XMLDocument document;
    document.Parse(info.c_str());
    const tinyxml2::XMLElement *root = document.Error() ? nullptr : document.FirstChildElement();
    if (sceneMatches(root, sceneName, 4)) {
      check.result = DeliveryCheck::Result::Confirmed;
      check.sceneShown = sceneName;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      check.result = DeliveryCheck::Result::NotConfirmed;
      check.why = who + " does not show the scene \"" + sceneName + "\"";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check.waitedSeconds =
      check.result == DeliveryCheck::Result::NotConfirmed
          ? (timeoutMs + 999) / 1000
          : static_cast<int>((std::chrono::steady_clock::now() - start) / std::chrono::seconds(1));
  if (!loaded)
    kel_release_live();
  return check;
}

} // namespace kel

// The renderer double: a stand-in for the renderer executable, installed in a
// tree where the installation search looks for "trevask".
//
//   trevask [--root DIR] [--version N] [--received DIR] [--lifetime SECONDS]
//
// It listens on 127.0.0.1 only, on the first free port of 3141 to 3151,
// registers itself in the tree's registry folder so that the live library
// double lists it, receives scenes (see double_common.h for the protocol),
// and shows one: the first whole scene that our reader takes names it, later
// scenes of the same root group name replace it, and the description it
// answers with names it. With a received folder (option, or
// TREVASK_DOUBLE_RECEIVED_DIR), every scene is also written there as
// "<pid>-<n>.vdx", a cut one as "<pid>-<n>.cut.vdx" and one the reader refuses
// as "<pid>-<n>.invalid.vdx". It ends cleanly on SIGTERM or SIGINT,
// and by itself after its lifetime (TREVASK_DOUBLE_LIFETIME, default 600 s),
// removing its registration. Once registered it prints nothing and holds
// none of the standard streams it was started with.
//
// Without --root the tree is the one the executable lies in (the part of its
// path before "/Applications/"), else TREVASK_INSTALL_ROOT, else "/". Without
// --version the version is that of the installation folder, else 9.
#include "double_common.h"
#include "vdx_reader.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tinyxml2.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFirstPort = 3141;
constexpr int kLastPort = 3151;
constexpr std::size_t kMaxScene = 512u << 20;
constexpr int kRequestTimeoutMs = 10000;
// A client that sends nothing of its scene for this long has given up.
constexpr int kSceneIdleTimeoutMs = 120000;
// A client that takes nothing of an answer for this long is not reading.
constexpr int kAnswerStallMs = 5000;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
  g_stop = 1;
}

struct Config {
  std::string root;
  int version = 0;
  std::string receivedDir;
  long lifetimeSeconds = 600;
};

class Renderer {
public:
  explicit Renderer(Config config) : config_(std::move(config)) {}

  // The root group name of a scene: the name of its first top-level group.
  static std::string rootGroupName(const std::string &scene) {
    std::size_t at = scene.rfind("group ", 0) == 0 ? 0 : scene.find("\ngroup ");
    if (at == std::string::npos)
      return {};
    at += scene[at] == '\n' ? 7 : 6;
    if (scene.compare(at, 1, "\"") == 0) {
      const std::size_t end = scene.find("\" {", at + 1);
      return end == std::string::npos ? std::string() : scene.substr(at + 1, end - at - 1);
    }
    if (scene.compare(at, 2, "xX") == 0) {
      std::string name;
      for (std::size_t i = at + 2;
           i + 1 < scene.size() && std::isxdigit(static_cast<unsigned char>(scene[i])) &&
           std::isxdigit(static_cast<unsigned char>(scene[i + 1]));
           i += 2)
        name += static_cast<char>(std::stoi(scene.substr(i, 2), nullptr, 16));
      return name;
    }
    return {};
  }

  void handle(int fd) {
    std::string request;
    if (!trevaskdouble::readLine(fd, request, 200, kRequestTimeoutMs)) {
      ::close(fd);
      return;
    }
    if (request.rfind("SCENE ", 0) == 0) {
      const std::string ok = "OK trevask " + std::to_string(config_.version) + "\n";
      std::string scene;
      if (trevaskdouble::sendAll(fd, ok.data(), ok.size(), kAnswerStallMs)) {
        const bool ended = trevaskdouble::readStream(fd, scene, kMaxScene, kSceneIdleTimeoutMs);
        take(scene, ended);
      }
    } else if (request == "SCENEINFO") {
      const std::string info = sceneInfo();
      trevaskdouble::sendAll(fd, info.data(), info.size(), kAnswerStallMs);
    }
    ::close(fd);
  }

private:
  // A scene is held only when it arrived whole (its end marker came before
  // the end of the connection) and our reader takes it. The others are kept
  // apart, as "<pid>-<n>.cut.vdx" or "<pid>-<n>.invalid.vdx", and change
  // nothing the renderer shows.
  void take(std::string &scene, bool ended) {
    const char *kind = "";
    if (!ended || !trevaskdouble::takeEndMarker(scene))
      kind = ".cut";
    else if (!kel::vdx::parse(scene).ok())
      kind = ".invalid";
    std::lock_guard<std::mutex> lock(mutex_);
    if (*kind == '\0') {
      // One scene is shown: the first one held names it, later scenes of the
      // same name replace it, a scene of another name leaves it as it is.
      const std::string name = rootGroupName(scene);
      if (!showing_) {
        shown_ = name;
        showing_ = true;
      }
    }
    ++received_;
    if (!config_.receivedDir.empty()) {
      const std::string path = config_.receivedDir + "/" + std::to_string(::getpid()) + "-" +
                               std::to_string(received_) + kind + ".vdx";
      {
        std::ofstream out(path + ".part", std::ios::binary | std::ios::trunc);
        out << scene;
      }
      std::rename((path + ".part").c_str(), path.c_str());
    }
  }

  // <trevask_scene><scene><set name="scene" modelset="active"><node name="root"/>...
  std::string sceneInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    tinyxml2::XMLPrinter printer;
    printer.OpenElement("trevask_scene");
    printer.OpenElement("scene");
    printer.OpenElement("set");
    printer.PushAttribute("name", "scene");
    printer.PushAttribute("modelset", "active");
    if (showing_) {
      printer.OpenElement("node");
      printer.PushAttribute("name", shown_.c_str());
      printer.CloseElement();
    }
    printer.CloseElement();
    printer.CloseElement();
    printer.CloseElement();
    return printer.CStr();
  }

  Config config_;
  std::mutex mutex_;
  bool showing_ = false;
  std::string shown_;
  int received_ = 0;
};

int listenOnFirstFreePort(int &port) {
  for (port = kFirstPort; port <= kLastPort; ++port) {
    const int fd = trevaskdouble::listenOnLoopback(port);
    if (fd >= 0)
      return fd;
  }
  return -1;
}

bool parse(int argc, char **argv, Config &config) {
  std::string self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  bool rootGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "trevask double: %s needs a value\n", arg.c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--root") {
      config.root = value;
      rootGiven = true;
    } else if (arg == "--version") {
      config.version = std::atoi(value.c_str());
    } else if (arg == "--received") {
      config.receivedDir = value;
    } else if (arg == "--lifetime") {
      config.lifetimeSeconds = std::atol(value.c_str());
    } else {
      std::fprintf(stderr, "trevask double: unknown option %s\n", arg.c_str());
      return false;
    }
  }
  if (!rootGiven) {
    config.root = trevaskdouble::rootOfInstalledFile(self);
    if (config.root.empty()) {
      const char *env = std::getenv("TREVASK_INSTALL_ROOT");
      config.root = env != nullptr ? env : "";
    }
  }
  while (!config.root.empty() && config.root.back() == '/')
    config.root.pop_back();
  if (config.version <= 0)
    config.version = trevaskdouble::versionOfInstalledFile(self);
  if (config.version <= 0)
    config.version = 9;
  if (config.receivedDir.empty()) {
    if (const char *env = std::getenv("TREVASK_DOUBLE_RECEIVED_DIR"))
      config.receivedDir = env;
  }
  if (const char *env = std::getenv("TREVASK_DOUBLE_LIFETIME"))
    config.lifetimeSeconds = std::atol(env);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  Config config;
  if (!parse(argc, argv, config))
    return 2;

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int port = 0;
  const int listener = listenOnFirstFreePort(port);
  if (listener < 0) {
    std::fprintf(stderr, "trevask double: no free port in %d..%d\n", kFirstPort, kLastPort);
    return 1;
  }
  trevaskdouble::Registration registration;
  registration.processId = ::getpid();
  registration.version = config.version;
  registration.port = port;
  registration.started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (!trevaskdouble::writeRegistration(config.root, registration)) {
    std::fprintf(stderr, "trevask double: cannot register in %s\n",
                 trevaskdouble::registryFolder(config.root).c_str());
    return 1;
  }

  // From here on nothing is printed: let go of the standard streams inherited
  // from whoever started the renderer, so that nobody waits on them.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }

  Renderer renderer(config);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(config.lifetimeSeconds);
  while (g_stop == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0)
      continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::thread([&renderer, fd] { renderer.handle(fd); }).detach();
  }
  ::unlink(trevaskdouble::registrationPath(config.root, registration.processId).c_str());
  ::close(listener);
  std::fflush(nullptr);
  ::_exit(0);
}

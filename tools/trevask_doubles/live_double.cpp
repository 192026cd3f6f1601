// The live library double: a stand-in for the renderer's live library, built
// as "keltrevasklive6.so" (copied as "keltrevasklive.so" for old versions).
//
// Its scene API writes the .vdx text stream of every operation to the
// renderer it is connected to, over a loopback TCP connection; before
// connect, operations go nowhere. Its query interface lists the renderer
// doubles registered in the installation tree the library lies in, and asks
// one of them over its port for the scenes it holds.
#include "NullSceneApi.h"
#include "TrevaskLive.h"
#include "double_common.h"
#include "kelQuery_api.h"
#include "kelScene_api_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <tinyxml2.h>
#include <unistd.h>

namespace {

// Loopback peers answer at once or not at all: a port that takes longer to
// connect, or to answer a request, counts as not answering.
constexpr int kConnectTimeoutMs = 500;
// Applied separately to sending the request and to reading the answer line, so a peer that accepts
// the connection and then stays silent costs this wait on top of the connect.
constexpr int kGreetingTimeoutMs = 1000;
// The whole scene-description exchange with one renderer, connect included.
constexpr int kSceneInfoTimeoutMs = 500;
// A renderer that takes no byte of the scene for this long has stalled; the
// link is then given up. TREVASK_DOUBLE_SEND_TIMEOUT_MS changes it.
constexpr int kDefaultStallMs = 10000;
// 16 MiB, or 16,777,216 bytes. A longer scene description makes sceneInfo return null, not a
// shortened text.
constexpr std::size_t kMaxAnswer = 16u << 20;

// atol yields 0 for text that holds no number, so an unset, non-numeric, zero or negative value
// falls back to the default, and so does one of an hour or more. "2500" gives 2500, "3600000"
// gives 10000. The upper bound also keeps the cast to int in range.
int stallMs() {
  const char *env = std::getenv("TREVASK_DOUBLE_SEND_TIMEOUT_MS");
  const long value = env != nullptr ? std::atol(env) : 0;
  return value > 0 && value < 3600000 ? static_cast<int>(value) : kDefaultStallMs;
}

// The install root of the tree this library was loaded from.
std::string libraryRoot() {
  Dl_info info{};
  // The address of a function in this library leads to the file the loader mapped, so the tree
  // follows the library's own place and not that of the host program. dladdr returns 0 when it
  // finds nothing.
  if (::dladdr(reinterpret_cast<void *>(&libraryRoot), &info) != 0 && info.dli_fname != nullptr) {
    const std::string root = trevaskdouble::rootOfInstalledFile(info.dli_fname);
    if (!root.empty())
      return root;
  }
  // Reached when the library lies outside an "/Applications/" folder. Trailing slashes are dropped
  // because paths are built onto the root: "/srv/tree//" becomes "/srv/tree", and "/" becomes "".
  const char *env = std::getenv("TREVASK_INSTALL_ROOT");
  std::string root = env != nullptr ? env : "";
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  return root;
}

// The scene's way to the renderer: a FILE whose writes go to the socket with
// a stall deadline and never raise SIGPIPE. After the first failed write
// every further write fails at once, so a stalled or vanished renderer costs
// one deadline, not one per write.
struct Link {
  int fd = -1;
  int stallMs = kDefaultStallMs;
  bool broken = false;
  // Scene bytes only. The greeting goes straight to the socket and is not counted, since the end
  // marker must match what the renderer reads after its "OK" line.
  std::uint64_t sent = 0;
};

ssize_t linkWrite(void *cookie, const char *data, size_t size) {
  Link &link = *static_cast<Link *>(cookie);
  if (link.broken || !trevaskdouble::sendAll(link.fd, data, size, link.stallMs)) {
    link.broken = true;
    errno = EPIPE;
    return -1;
  }
  // Counted only once sendAll has taken the whole block. A block sent in part marks the link
  // broken instead, and disconnect then sends no marker, so an inexact count is never announced.
  link.sent += size;
  return static_cast<ssize_t>(size);
}

#ifdef __GLIBC__
// The stream keeps the address of the Link, not a copy. The Link must stay where it is until the
// stream is closed, which is why LinkSceneApi holds it as a member.
std::FILE *linkStream(Link &link) {
  cookie_io_functions_t functions{};
  // With no close function set, fclose leaves the socket open. disconnect relies on this to send
  // the end marker afterwards.
  functions.write = linkWrite;
  return ::fopencookie(&link, "w", functions);
}
#else
int linkWriteBsd(void *cookie, const char *data, int size) {
  return static_cast<int>(linkWrite(cookie, data, static_cast<size_t>(size)));
}
std::FILE *linkStream(Link &link) {
  return ::funopen(&link, nullptr, linkWriteBsd, nullptr, nullptr);
}
#endif

class LinkSceneApi final : public kelScene_api {
public:
  // Destroyed while connected (the library released without a disconnect):
  // the link is dropped, and the renderer finds the scene cut.
  ~LinkSceneApi() override { close(false); }

  bool connect(const char *host, int port, int /*mode*/) override {
    // Ends the previous scene first, even if the new connection then fails. After a failure the
    // operations go nowhere, not to the old renderer.
    disconnect();
    const int fd = trevaskdouble::connectTo(host, port, kConnectTimeoutMs);
    if (fd < 0)
      return false;
    const std::string request = "SCENE " + std::to_string(linkId_) + "\n";
    std::string answer;
    // The three steps stop at the first failure. rfind with position 0 tests for a prefix, so "OK
    // trevask 9" passes and the version after it is not looked at. Until this succeeds the
    // descriptor is local and link_ stays untouched.
    if (!trevaskdouble::sendAll(fd, request.data(), request.size(), kGreetingTimeoutMs) ||
        !trevaskdouble::readLine(fd, answer, 200, kGreetingTimeoutMs) ||
        answer.rfind("OK trevask ", 0) != 0) {
      ::close(fd);
      return false;
    }
    // A fresh Link clears broken and sent. Left over from an earlier connection, they would refuse
    // each write or spoil the count in the end marker.
    link_ = Link{};
    link_.fd = fd;
    link_.stallMs = stallMs();
    stream_ = linkStream(link_);
    if (stream_ == nullptr) {
      ::close(fd);
      // Forgets the closed descriptor, otherwise the next disconnect would close a number that may
      // by then belong to another file.
      link_.fd = -1;
      return false;
    }
    // Set last, after each step that can return false, so a failed connect leaves writer_ null and
    // target_ on nowhere_.
    writer_ = std::make_unique<kelScene_api_file>(stream_, true);
    target_ = writer_.get();
    return true;
  }

  // Ends the scene with its end marker, unless the link broke on the way, and
  // closes the connection. 0 when the whole scene and its marker went out;
  // -1 when the link broke (a write failed or stalled past the deadline).
  int disconnect() override { return close(true) ? 0 : -1; }

  // Has two meanings. Before connect it sets the number of the request line, so id(7) leads to
  // "SCENE 7"; while connected it is a scene operation and leaves linkId_ alone.
  void id(unsigned n) override {
    if (writer_ == nullptr)
      linkId_ = n;
    else
      writer_->id(n);
  }

  // Everything else goes to the connection's writer, or nowhere.
  void reserved2() override { target_->reserved2(); }
  int reserved5() override { return target_->reserved5(); }
  bool beginGroup(const char *name, int instantiate) override {
    return target_->beginGroup(name, instantiate);
  }
  void endGroup() override { target_->endGroup(); }
  bool beginObject(const char *name, int instantiate) override {
    return target_->beginObject(name, instantiate);
  }
  void endObject() override { target_->endObject(); }
  bool beginGeometry(const char *name) override { return target_->beginGeometry(name); }
  void endGeometry() override { target_->endGeometry(); }
  bool beginAnimation(const char *name, const char *type) override {
    return target_->beginAnimation(name, type);
  }
  void endAnimation() override { target_->endAnimation(); }
  bool beginLoad(const char *name) override { return target_->beginLoad(name); }
  void endLoad() override { target_->endLoad(); }
  bool beginOptions() override { return target_->beginOptions(); }
  void endOptions() override { target_->endOptions(); }
  bool beginCamera(const char *name) override { return target_->beginCamera(name); }
  void endCamera() override { target_->endCamera(); }
  bool beginImage() override { return target_->beginImage(); }
  void endImage() override { target_->endImage(); }
  bool beginOutput(const char *first, const char *second, const char *third) override {
    return target_->beginOutput(first, second, third);
  }
  void endOutput() override { target_->endOutput(); }
  bool beginLight(const char *name) override { return target_->beginLight(name); }
  void endLight() override { target_->endLight(); }
  bool beginAccel(const char *name) override { return target_->beginAccel(name); }
  void endAccel() override { target_->endAccel(); }
  void transform(const double *m16) override { target_->transform(m16); }
  void setTransform(const double *m16) override { target_->setTransform(m16); }
  void scale(const double &x, const double &y, const double &z) override {
    target_->scale(x, y, z);
  }
  void rotate(const double &x, const double &y, const double &z) override {
    target_->rotate(x, y, z);
  }
  void translate(const double &x, const double &y, const double &z) override {
    target_->translate(x, y, z);
  }
  bool beginMatrix(const char *name) override { return target_->beginMatrix(name); }
  void endMatrix() override { target_->endMatrix(); }
  bool beginMaterial(const char *name, int instantiate) override {
    return target_->beginMaterial(name, instantiate);
  }
  bool useMaterial(const char *name) override { return target_->useMaterial(name); }
  void endMaterial() override { target_->endMaterial(); }
  void assignShaderId(ShaderRole role, int number) override {
    target_->assignShaderId(role, number);
  }
  bool defineShaderId(const char *type, int number) override {
    return target_->defineShaderId(type, number);
  }
  void endShader() override { target_->endShader(); }
  void assignShader(ShaderRole role, ShaderText *shader) override {
    target_->assignShader(role, shader);
  }
  bool beginShader(const char *name, const char *type) override {
    return target_->beginShader(name, type);
  }
  ShaderText *lastShader() override { return target_->lastShader(); }
  void pushShader() override { target_->pushShader(); }
  void popShader() override { target_->popShader(); }
  bool setAttribute(const char *name, ValueKind kind, const void *value) override {
    return target_->setAttribute(name, kind, value);
  }
  bool linkShader(const char *name, ShaderText *shader) override {
    return target_->linkShader(name, shader);
  }
  bool linkShaderId(const char *name, int number) override {
    return target_->linkShaderId(name, number);
  }
  bool beginArray(const char *name) override { return target_->beginArray(name); }
  void endArray() override { target_->endArray(); }
  void addArrayElement(ValueKind kind, const void *value) override {
    target_->addArrayElement(kind, value);
  }
  int reserved52() override { return target_->reserved52(); }
  int reserved53() override { return target_->reserved53(); }
  int reserved54() override { return target_->reserved54(); }
  void attribute(const char *name, const char *value) override { target_->attribute(name, value); }
  void writeRaw(const char *text) override { target_->writeRaw(text); }
  void setFormatFlags(unsigned flags) override { target_->setFormatFlags(flags); }
  void version(int v) override { target_->version(v); }
  void reserved59() override { target_->reserved59(); }
  void progress(const char *text, float fraction) override { target_->progress(text, fraction); }
  void icon(const void *bytes, int size) override { target_->icon(bytes, size); }
  void blob(const char *key, const void *bytes, int size) override {
    target_->blob(key, bytes, size);
  }
  void flags(unsigned n) override { target_->flags(n); }
  int reserved65() override { return target_->reserved65(); }
  bool render() override { return target_->render(); }
  void print(const char *text) override { target_->print(text); }
  void error(const char *text) override { target_->error(text); }
  bool modifyCamera(const char *name) override { return target_->modifyCamera(name); }

private:
  // Closes the connection; with `end`, the scene's rest and its end marker go
  // first. False when the link was broken.
  bool close(bool end) {
    target_ = &nowhere_;
    if (!end)
      link_.broken = true; // what is still buffered goes nowhere
    writer_.reset();
    if (stream_ != nullptr) {
      std::fflush(stream_);
      std::fclose(stream_);
      stream_ = nullptr;
    }
    if (link_.fd < 0)
      return true;
    if (!link_.broken) {
      const std::string marker = trevaskdouble::endMarker(link_.sent);
      if (!trevaskdouble::sendAll(link_.fd, marker.data(), marker.size(), link_.stallMs))
        link_.broken = true;
    }
    ::close(link_.fd);
    link_.fd = -1;
    return !link_.broken;
  }

  NullSceneApi nowhere_;
  // Points into this same object, so a copy would aim at the wrong member; the unique_ptr below
  // already rules copies out.
  kelScene_api *target_ = &nowhere_;
  std::unique_ptr<kelScene_api_file> writer_;
  std::FILE *stream_ = nullptr;
  Link link_;
  // Survives disconnect, so a reconnect without a new id asks with the same number.
  unsigned linkId_ = 1;
};

// Reads the registry anew on each listing or attach and keeps only a port between calls.
// listInstances and sceneInfo share text_, so a pointer from one is good only until either stores
// a new text.
class QueryDouble final : public kelQuery_api {
public:
  explicit QueryDouble(std::string root) : root_(std::move(root)) {}

  const char *listInstances() override {
    tinyxml2::XMLPrinter printer;
    printer.OpenElement("instances");
    for (const trevaskdouble::Registration &r : trevaskdouble::readRegistrations(root_)) {
      printer.OpenElement("instance");
      printer.OpenElement("version_major");
      printer.PushText(r.version);
      printer.CloseElement();
      printer.OpenElement("process_id");
      printer.PushText(static_cast<int64_t>(r.processId));
      printer.CloseElement();
      printer.OpenElement("livelink_port");
      printer.PushText(r.port);
      printer.CloseElement();
      printer.CloseElement();
    }
    printer.CloseElement();
    // The printer's buffer ends with this function, so the text is copied into the member before
    // its pointer is handed out.
    text_ = printer.CStr();
    return text_.c_str();
  }

  bool attachInstance(std::int64_t processId) override {
    // Cleared first, so that an unknown process id leaves nothing attached, not the previous
    // renderer. Success means only that a registration was found; the port is first contacted in
    // sceneInfo.
    attachedPort_ = 0;
    for (const trevaskdouble::Registration &r : trevaskdouble::readRegistrations(root_)) {
      if (r.processId == processId) {
        attachedPort_ = r.port;
        return true;
      }
    }
    return false;
  }
  int reserved3() override { return 0; }
  bool detachInstance() override {
    // No connection is held between calls, so forgetting the port is enough.
    attachedPort_ = 0;
    return true;
  }
  int reserved5() override { return 0; }
  int reserved6() override { return 0; }

  const char *sceneInfo() override {
    if (attachedPort_ <= 0)
      return nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int fd = trevaskdouble::connectTo("127.0.0.1", attachedPort_, kSceneInfoTimeoutMs);
    if (fd < 0)
      return nullptr;
    // Connecting uses up part of the budget: after 120 ms, 380 remain as the timeout for the calls
    // below. At 0 or less nothing is sent.
    const int left = kSceneInfoTimeoutMs -
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    const char request[] = "SCENEINFO\n";
    std::string answer;
    // The request goes out without its terminating zero, 10 bytes in all. The renderer closes
    // after answering, which is how readAll knows the answer is complete.
    const bool ok = left > 0 && trevaskdouble::sendAll(fd, request, sizeof request - 1, left) &&
                    trevaskdouble::readAll(fd, answer, kMaxAnswer, left);
    ::close(fd);
    if (!ok)
      return nullptr;
    text_ = answer;
    return text_.c_str();
  }

private:
  std::string root_;
  int attachedPort_ = 0;
  std::string text_;
};

class LiveDouble final : public TrevaskLive {
public:
  LiveDouble() : query_(libraryRoot()) {}
  void reserved1() override {}
  // Fits only an object made with new, as trevask_live_initialize does. The pointers from sceneApi
  // and queryApi die with it, and an open scene is ended on the way.
  void destroy() override { delete this; }
  kelScene_api *sceneApi() override { return &scene_; }
  kelQuery_api *queryApi() override { return &query_; }

private:
  LinkSceneApi scene_;
  QueryDouble query_;
};

} // namespace

// C linkage and default visibility keep the name findable with dlsym. Each call makes an
// independent object that the caller releases through destroy().
extern "C" __attribute__((visibility("default"))) TrevaskLive *trevask_live_initialize() {
  return new LiveDouble();
}

// The live factory against the live library double and the renderer double,
// on an installation tree of their own: launch, polls, choice, connection and
// the scene stream. These tests use the machine's live-link ports and run one
// at a time.
#include "RepeatLinkFactory.h"
#include "double_tree.h"
#include "kelScene_api.h"
#include "kelScene_api_file.h"
#include "live_answers.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

using testtree::DoubleTree;

namespace {

// A small scene through any scene API.
void describe(kelScene_api &api, const char *rootName) {
  // The order and values of these calls are fixed, because the tests compare what a renderer
  // received byte for byte with the text expectedText() makes from this same function.
  api.print("double test");
  api.version(9);
  api.beginGroup(rootName, 1);
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  api.transform(identity);
  api.beginObject("cube", 1);
  const float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // The count is in elements of the attribute's type, not in floats: nine floats make three Float3
  // points.
  const ArrayRef array{points, 3};
  api.setAttribute("P", arrayOf(ValueKind::Float3), &array);
  api.endObject();
  api.endGroup();
}

// What the text writer makes of the same scene, with binary arrays as in a file.
std::string expectedText(const char *rootName) {
  // open_memstream owns and moves this buffer while the stream is open. Pointer and size are
  // settled only after a flush or close, so both are read after fclose, and the buffer then has to
  // be freed here.
  char *buffer = nullptr;
  std::size_t size = 0;
  std::FILE *memory = ::open_memstream(&buffer, &size);
  {
    // The inner block ends the writer before the stream is closed, so its destructor cannot touch
    // a closed FILE.
    kelScene_api_file writer(memory, true);
    describe(writer, rootName);
  }
  std::fclose(memory);
  // The length is passed along because binary arrays may hold zero bytes, at which a plain C
  // string would stop.
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// An empty scene name with acceptAny false stands for a Render; a scene name with acceptAny true
// stands for an Update.
struct Flow {
  std::string sceneName;
  bool acceptAny;
};
const Flow kRender{"", false};

// Runs one flow: factory, scene, release. Returns the factory's findings.
struct Outcome {
  bool connected = false;
  bool matched = false;
  std::string error;
};
// The factory is local, so its link ends when this returns. Callers still have to wait for the
// received file, since the renderer works in a process of its own.
Outcome run(const Flow &flow, const char *rootName) {
  kel::RepeatLinkFactory factory;
  factory.setVersionRange(8, 9);
  factory.setSceneName(flow.sceneName);
  factory.setAcceptAnyInstance(flow.acceptAny);
  factory.setRetryWait(250);
  Outcome outcome;
  kelScene_api *api = factory.createApi();
  // The findings are copied before the scene is sent, so they tell about the connection only and
  // say nothing about delivery.
  outcome.connected = api != nullptr;
  outcome.matched = factory.matchedScene();
  outcome.error = factory.errorText();
  if (api != nullptr)
    describe(*api, rootName);
  return outcome;
}

// Four sends build on each other here: the launch, an update by name, an update whose name no
// renderer shows, and a second Render. The waits count files of the whole tree, hence 1, 2, 3 and
// 4.
TEST(Doubles, RenderLaunchesUpdateFindsAndTheNextRenderLaunchesAgain) {
  DoubleTree tree;
  tree.install(9);
  // Both versions lie in the range 8 to 9 that run() sets, so the check for version 9 below shows
  // that the newer one is chosen.
  tree.install(8);

  const Outcome first = run(kRender, "doc");
  EXPECT_TRUE(first.connected) << first.error;
  EXPECT_FALSE(first.matched);
  // This has to be an ASSERT, because the lines below index the first renderer.
  ASSERT_EQ(tree.renderers().size(), 1u);
  EXPECT_EQ(tree.renderers()[0].version, 9);
  ASSERT_TRUE(tree.waitForReceived(1));
  const auto files = tree.receivedFiles();
  EXPECT_EQ(files[0], std::to_string(tree.renderers()[0].processId) + "-1.vdx");
  EXPECT_EQ(tree.received(files[0]), expectedText("doc"));

  const Outcome update = run(Flow{"doc", true}, "doc");
  EXPECT_TRUE(update.connected) << update.error;
  EXPECT_TRUE(update.matched);
  EXPECT_EQ(tree.renderers().size(), 1u) << "an update finds the running renderer";
  ASSERT_TRUE(tree.waitForReceived(2));

  const Outcome other = run(Flow{"other", true}, "other");
  EXPECT_TRUE(other.connected) << other.error;
  EXPECT_FALSE(other.matched) << "any renderer will do for an update without its scene";
  EXPECT_EQ(tree.renderers().size(), 1u);
  ASSERT_TRUE(tree.waitForReceived(3));

  const Outcome second = run(kRender, "doc");
  EXPECT_TRUE(second.connected) << second.error;
  ASSERT_EQ(tree.renderers().size(), 2u) << "the first renderer's scene is not empty";
  ASSERT_TRUE(tree.waitForReceived(4));
  const std::string secondPid = std::to_string(tree.renderers()[1].processId);
  // The number in the file name counts per renderer process: this is the fourth scene in the tree
  // but the first for the second renderer, so it ends in -1.
  EXPECT_EQ(tree.received(secondPid + "-1.vdx"), expectedText("doc"));
}

TEST(Doubles, RendererEndsOnSignalAndRemovesItsRegistration) {
  DoubleTree tree;
  tree.install(9);
  ASSERT_TRUE(run(kRender, "doc").connected);
  // The listing is taken before the signal, because the process id and the registration path are
  // still needed once the renderer has removed its entry.
  const auto renderers = tree.renderers();
  ASSERT_EQ(renderers.size(), 1u);
  const std::string registration =
      trevaskdouble::registrationPath(tree.root(), renderers[0].processId);
  EXPECT_TRUE(testtree::fs::exists(registration));
  ::kill(static_cast<pid_t>(renderers[0].processId), SIGTERM);
  // Waits up to 5 seconds (250 times 20 ms) and stops as soon as the process is gone.
  for (int i = 0; i < 250 && trevaskdouble::processAlive(renderers[0].processId); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(trevaskdouble::processAlive(renderers[0].processId));
  EXPECT_FALSE(testtree::fs::exists(registration));
}

TEST(Doubles, NoInstallationGivesTheSceneApiTextAndLaunchesNothing) {
  DoubleTree tree;
  const Outcome outcome = run(kRender, "doc");
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.error, "Failed to connect. Could not get a scene api. Please check your "
                           "Trevask installation.\n");
  EXPECT_TRUE(tree.renderers().empty());
}

using Result = kel::RepeatLinkFactory::DeliveryCheck::Result;

// A scene of about `megabytes` MB: one object with a large point array,
// enough to fill the loopback buffers many times over.
void describeLarge(kelScene_api &api, const char *rootName, std::size_t megabytes) {
  api.version(9);
  api.beginGroup(rootName, 1);
  api.beginObject("big", 1);
  // For 32 MB this gives 8,388,608 floats. Divided by 3 that is 2,796,202 points, and the two
  // floats left over are simply not referred to by the array.
  const std::vector<float> points(megabytes * (1u << 20) / sizeof(float), 0.5f);
  const ArrayRef array{points.data(), static_cast<std::uint32_t>(points.size() / 3)};
  api.setAttribute("P", arrayOf(ValueKind::Float3), &array);
  api.endObject();
  api.endGroup();
}

// Same settings as in run(), but the caller keeps the factory, so it can still ask for reached(),
// confirmDelivery() and sendFailed() after the scene was sent.
void configure(kel::RepeatLinkFactory &factory, const std::string &sceneName, bool acceptAny) {
  factory.setVersionRange(8, 9);
  factory.setSceneName(sceneName);
  factory.setAcceptAnyInstance(acceptAny);
  factory.setRetryWait(250);
}

// Sends "doc" to a renderer of its own, then the named scene as an update.
TEST(Delivery, ConfirmedWhenTheRendererShowsTheSceneAndNotDeliveredWhenItShowsAnother) {
  DoubleTree tree;
  tree.install(9);
  {
    kel::RepeatLinkFactory factory;
    configure(factory, "", false);
    kelScene_api *api = factory.createApi();
    ASSERT_NE(api, nullptr) << factory.errorText();
    describe(*api, "doc");
    // A confirmation comes from asking the renderer what it shows, so the scene name given here
    // has to be the root group's name passed to describe().
    const auto check = factory.confirmDelivery("doc", 5000);
    EXPECT_EQ(check.result, Result::Confirmed) << check.why;
    EXPECT_EQ(check.sceneShown, "doc");
    const auto &reached = factory.reached();
    ASSERT_EQ(tree.renderers().size(), 1u);
    EXPECT_EQ(reached.version, "9");
    EXPECT_EQ(reached.pid, tree.renderers()[0].processId);
    EXPECT_EQ(reached.port, tree.renderers()[0].port);
    EXPECT_TRUE(reached.launched);
    EXPECT_FALSE(reached.foundByPortScan);
  }
  {
    // The first factory is gone by now, but its renderer runs on. This one must find it by the
    // scene name, so nothing is launched.
    kel::RepeatLinkFactory factory;
    configure(factory, "doc", true);
    kelScene_api *api = factory.createApi();
    ASSERT_NE(api, nullptr) << factory.errorText();
    describe(*api, "doc");
    EXPECT_EQ(factory.confirmDelivery("doc", 5000).result, Result::Confirmed);
    EXPECT_FALSE(factory.reached().launched);
  }
  // An update of "myscene" goes to the renderer showing "doc", which goes on
  // showing it.
  kel::RepeatLinkFactory factory;
  configure(factory, "myscene", true);
  kelScene_api *api = factory.createApi();
  ASSERT_NE(api, nullptr) << factory.errorText();
  EXPECT_FALSE(factory.matchedScene());
  describe(*api, "myscene");
  const auto check = factory.confirmDelivery("myscene", 500);
  EXPECT_EQ(check.result, Result::NotDelivered);
  EXPECT_EQ(check.sceneShown, "doc");
  EXPECT_EQ(check.why, "the renderer shows another scene: \"doc\"");
  // The third scene did arrive as a whole. NotDelivered here means that the renderer does not show
  // it, not that bytes were lost.
  ASSERT_TRUE(tree.waitForReceived(3));
}

TEST(Delivery, ARendererKilledMidTransferIsGone) {
  DoubleTree tree;
  tree.install(9);
  kel::RepeatLinkFactory factory;
  configure(factory, "", false);
  kelScene_api *api = factory.createApi();
  ASSERT_NE(api, nullptr) << factory.errorText();
  // The id is noted while the renderer lives; the kill, the wait and the expected text all need
  // it.
  const std::int64_t pid = factory.reached().pid;
  // Opens the stream before the kill, so that the renderer dies with a scene already begun.
  api->beginGroup("doc", 1);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Sending goes on only once the process is gone, or at the latest after 5 seconds, so that the
  // large scene meets a dead peer and not one about to die.
  for (int i = 0; i < 250 && trevaskdouble::processAlive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  describeLarge(*api, "doc", 32);
  const auto check = factory.confirmDelivery("doc", 2000);
  EXPECT_EQ(check.result, Result::NotDelivered);
  // The reason names both process and port, which shows that the factory still knows whom it
  // reached after that renderer has died.
  EXPECT_EQ(check.why, "the renderer (process " + std::to_string(pid) + ", port " +
                           std::to_string(factory.reached().port) + ") is gone");
  EXPECT_TRUE(tree.receivedFiles().empty());
}

TEST(Delivery, ARendererFrozenMidTransferStopsTheSendAndIsNotDelivered) {
  DoubleTree tree;
  tree.install(9);
  ::setenv("TREVASK_DOUBLE_SEND_TIMEOUT_MS", "1000", 1);
  kel::RepeatLinkFactory factory;
  configure(factory, "", false);
  // The send timeout is in the environment only during this call and is cleared before anything is
  // sent, so it must be taken up here. Moving the unsetenv above this line would bring back the
  // default deadline.
  kelScene_api *api = factory.createApi();
  ::unsetenv("TREVASK_DOUBLE_SEND_TIMEOUT_MS");
  ASSERT_NE(api, nullptr) << factory.errorText();
  // A stopped process keeps its sockets open, so the sender sees no error: the kernel buffers fill
  // up and then writes stall. That is what sets this case apart from a killed renderer.
  const auto pid = static_cast<pid_t>(factory.reached().pid);
  ::kill(pid, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  describeLarge(*api, "doc", 64);
  // The release is part of the timed stretch, so a stall while the link is being closed counts
  // against the 30 seconds too.
  factory.releaseApi();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "one stall deadline, not one per write";
  // Asked while the renderer is still stopped and cannot answer, so the verdict has to rest on the
  // broken send.
  const auto check = factory.confirmDelivery("doc", 1500);
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(factory.sendFailed());
  EXPECT_EQ(check.result, Result::NotDelivered);
  EXPECT_EQ(check.why, "the link to the renderer (process " + std::to_string(pid) + ", port " +
                           std::to_string(factory.reached().port) +
                           ") broke during the send; the scene did not all go out");
  // Woken up, the renderer finds the stream cut and keeps it apart.
  for (int i = 0; i < 500 && tree.keptApart("cut").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The kept file proves that the renderer noticed the missing rest, and the empty list below that
  // such a scene does not count as received.
  EXPECT_EQ(tree.keptApart("cut").size(), 1u);
  EXPECT_TRUE(tree.receivedFiles().empty());
}

// An Update that must go to the renderer showing its scene waits for one
// that is listed but silent, and gives up after the stall limit.
TEST(Delivery, ARequiredRendererThatStaysSilentIsWaitedForUpToTheStallLimit) {
  DoubleTree tree;
  tree.install(9);
  {
    kel::RepeatLinkFactory factory;
    configure(factory, "", false);
    kelScene_api *api = factory.createApi();
    ASSERT_NE(api, nullptr) << factory.errorText();
    describe(*api, "doc");
    // The scene must be shown before the renderer is frozen, since the later factories require a
    // renderer that shows "doc".
    ASSERT_EQ(factory.confirmDelivery("doc", 5000).result, Result::Confirmed);
  }
  ASSERT_EQ(tree.renderers().size(), 1u);
  const auto renderer = tree.renderers()[0];
  const auto pid = static_cast<pid_t>(renderer.processId);
  // Shared by both halves of the test. The second half raises the stall limit afterwards, so that
  // call has to follow this one.
  const auto requireDoc = [&](kel::RepeatLinkFactory &factory) {
    configure(factory, "doc", true);
    factory.setRequireScene(true);
    factory.setPreferredProcess(pid);
    factory.setStallLimit(1500);
  };

  // Frozen past the limit: no scene API, and the reason names the renderer.
  ::kill(pid, SIGSTOP);
  // The clock runs from just after the stop, so it covers the whole of createApi: at least the
  // 1500 ms limit, but well under 5 seconds.
  const auto start = std::chrono::steady_clock::now();
  {
    kel::RepeatLinkFactory factory;
    requireDoc(factory);
    EXPECT_EQ(factory.createApi(), nullptr);
    EXPECT_TRUE(factory.stalled());
    // The text gives whole seconds: a wait of about 1.5 s is reported as 2 s.
    EXPECT_EQ(factory.errorText(),
              "Failed to connect. The renderer (process " + std::to_string(pid) + ", port " +
                  std::to_string(renderer.port) + ") has not answered for 2 s.");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // Woken within the limit: the Update goes through, after the wait.
  std::thread wake([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::kill(pid, SIGCONT);
  });
  kel::RepeatLinkFactory factory;
  requireDoc(factory);
  factory.setStallLimit(5000);
  kelScene_api *api = factory.createApi();
  // Joined before the ASSERT below: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  wake.join();
  ASSERT_NE(api, nullptr) << factory.errorText();
  EXPECT_FALSE(factory.stalled());
  // The renderer wakes after about 700 ms. The lower bound of 500 leaves room for the time between
  // starting the thread and the start of the factory's wait.
  EXPECT_GE(factory.reached().waitedMs, 500);
  describe(*api, "doc");
  EXPECT_EQ(factory.confirmDelivery("doc", 5000).result, Result::Confirmed);
}

// A listener on a live-link port that answers every connection with
// "OK trevask 9" and then closes it, or never reads from it, or answers
// nothing at all.
class Listener {
public:
  enum class Mode { AnswerAndClose, AnswerAndNeverRead, NeverAnswer };
  Listener(int port, Mode mode) : mode_(mode) {
    fd_ = trevaskdouble::listenOnLoopback(port, 4096);
    // A port that cannot be opened is not an error here: no thread is started, and the test asks
    // listening() before it goes on.
    listening_ = fd_ >= 0;
    if (listening_)
      thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    // The order matters: the thread is told to stop and joined first, because until then it may
    // still accept connections and add to held_.
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    for (const int fd : held_)
      ::close(fd);
    ::close(fd_);
  }
  bool listening() const { return listening_; }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits, as stop_ is looked at only between
      // polls.
      if (::poll(&p, 1, 50) <= 0)
        continue;
      // Close-on-exec keeps the connection out of renderers launched meanwhile; an inherited copy
      // would hold it open after the close here.
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      if (mode_ != Mode::NeverAnswer)
        trevaskdouble::sendAll(fd, "OK trevask 9\n", 13, 1000);
      // In the other two modes the descriptor is kept, because closing it would show the client an
      // end of stream instead of silence.
      if (mode_ == Mode::AnswerAndClose)
        ::close(fd);
      else
        held_.push_back(fd);
    }
  }
  Mode mode_;
  int fd_ = -1;
  bool listening_ = false;
  // Written by the test's thread and read by the serving thread, hence atomic. held_ needs no
  // lock, since the destructor touches it only after the join.
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Without an executable the launch fails and the port scan finds the
// listener: the scene goes nowhere, without a hang. The link broke on the
// way (the peer closed it, or took nothing until the send deadline), so it
// is not delivered, although this renderer could not even be asked.
TEST(Delivery, AListenerThatClosesOrNeverReadsIsNotDelivered) {
  // busyLivePort() gives 0 when the range is free. A foreign program on one of these ports could
  // be found by the scan in place of the listener.
  if (const int port = testtree::busyLivePort())
    GTEST_SKIP() << "port " << port << " of the live-link range is in use by another program";
  for (const Listener::Mode mode :
       {Listener::Mode::AnswerAndClose, Listener::Mode::AnswerAndNeverRead}) {
    // Tree, listener and factory are made anew for each mode, so the port is free again and
    // nothing is carried over from the first round.
    DoubleTree tree;
    const std::string folder = tree.install(9);
    testtree::fs::remove(folder + "trevask");
    Listener listener(3141, mode);
    ASSERT_TRUE(listener.listening());
    ::setenv("TREVASK_DOUBLE_SEND_TIMEOUT_MS", "1000", 1);
    kel::RepeatLinkFactory factory;
    configure(factory, "", false);
    kelScene_api *api = factory.createApi();
    ::unsetenv("TREVASK_DOUBLE_SEND_TIMEOUT_MS");
    ASSERT_NE(api, nullptr) << factory.errorText();
    EXPECT_TRUE(factory.reached().foundByPortScan);
    EXPECT_EQ(factory.reached().port, 3141);
    // The scan learns only that a port answers, not which process is behind it, so the id stays 0
    // and the reason below names the port alone.
    EXPECT_EQ(factory.reached().pid, 0);
    describeLarge(*api, "doc", 16);
    const auto check = factory.confirmDelivery("doc", 500);
    EXPECT_TRUE(factory.sendFailed());
    EXPECT_EQ(check.result, Result::NotDelivered);
    EXPECT_EQ(check.why, "the link to the renderer (port 3141) broke during the send; the scene "
                         "did not all go out");
  }
}

// A live process that is no renderer: it waits until it is ended with the test.
class Sleeper {
public:
  Sleeper() : pid_(::fork()) {
    // The child must never leave this constructor, or it would run the rest of the tests a second
    // time. _exit also skips the exit handlers and buffers inherited from the parent.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    // The check matters after a failed fork: kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same id twice, and by the second time the id may belong to
  // another process.
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_;
};

// A registration of a live process whose port accepts but never answers costs
// a short timeout per listing, not seconds.
TEST(Delivery, ARegistrationWhosePortNeverAnswersCostsOnlyAShortTimeout) {
  if (const int port = testtree::busyLivePort())
    GTEST_SKIP() << "port " << port << " of the live-link range is in use by another program";
  DoubleTree tree;
  tree.install(9);
  Listener silent(3141, Listener::Mode::NeverAnswer);
  ASSERT_TRUE(silent.listening());
  // The registration needs the id of a process that really lives, so that only the silent port can
  // give it away as useless.
  Sleeper sleeper;
  ASSERT_GT(sleeper.pid(), 0);
  trevaskdouble::Registration stale;
  stale.processId = sleeper.pid();
  stale.version = 9;
  stale.port = 3141;
  ASSERT_TRUE(trevaskdouble::writeRegistration(tree.root(), stale));
  const auto start = std::chrono::steady_clock::now();
  kel::RepeatLinkFactory factory;
  configure(factory, "", false);
  kelScene_api *api = factory.createApi();
  ASSERT_NE(api, nullptr) << factory.errorText();
  // The 6 seconds have to cover the launch of a real renderer and each listing made while polling
  // for it, so a timeout of seconds per listing would break the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(factory.reached().launched);
  // The silent listener still holds 3141, so the launched renderer had to take another port.
  EXPECT_NE(factory.reached().port, 3141);
  describe(*api, "doc");
  EXPECT_EQ(factory.confirmDelivery("doc", 5000).result, Result::Confirmed);
}

// What a client sends on a "SCENE" connection; the answer to "SCENEINFO".
bool sendScene(int port, const std::string &bytes) {
  const int fd = trevaskdouble::connectTo("127.0.0.1", port, 1000);
  if (fd < 0)
    return false;
  std::string greeting;
  // The chain stops at the first failure and the socket is closed either way; that close is what
  // ends the stream for the renderer. True means that the bytes were handed over, not that the
  // scene was kept, so callers wait for the file.
  const bool ok = trevaskdouble::sendAll(fd, "SCENE 1\n", 8, 1000) &&
                  trevaskdouble::readLine(fd, greeting, 200, 1000) &&
                  trevaskdouble::sendAll(fd, bytes.data(), bytes.size(), 1000);
  ::close(fd);
  return ok;
}
std::string sceneInfo(int port) {
  // A failed connection gives an empty answer, the same as a renderer that says nothing.
  const int fd = trevaskdouble::connectTo("127.0.0.1", port, 1000);
  std::string answer;
  if (fd >= 0 && trevaskdouble::sendAll(fd, "SCENEINFO\n", 10, 1000))
    trevaskdouble::readAll(fd, answer, 1 << 20, 1000);
  if (fd >= 0)
    ::close(fd);
  return answer;
}

TEST(RendererDouble, HoldsOnlyWholeScenesThatTheReaderTakes) {
  DoubleTree tree;
  tree.install(9);
  // Launched directly and not through a factory, so no scene has been sent yet and the numbering
  // of the files below starts at 1.
  ASSERT_TRUE(kel::launchTrevask(9, 9));
  for (int i = 0; i < 250 && tree.renderers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(tree.renderers().size(), 1u);
  const int port = tree.renderers()[0].port;
  const std::string pid = std::to_string(tree.renderers()[0].processId);
  // Asks the renderer anew on each call, so every check sees its state at that moment.
  const auto shown = [&] {
    return kel::liveanswers::parseSceneDescription(sceneInfo(port).c_str(), "", 9).shown;
  };
  const std::string scene = expectedText("doc");
  const std::string marked = scene + trevaskdouble::endMarker(scene.size());

  struct Case {
    const char *what;
    std::string bytes;
    std::string file; // where it is kept
  };
  // The cases must stay in this order, as every stream takes the next number whether it is kept or
  // not. In the last one the marker's 14 is the true length of the text, newline included, so only
  // the unclosed group makes it invalid.
  const std::vector<Case> cases = {
      {"cut inside the root group", scene.substr(0, scene.size() / 2), pid + "-1.cut.vdx"},
      {"whole but without its end marker", scene, pid + "-2.cut.vdx"},
      {"an end marker of another length", scene + trevaskdouble::endMarker(scene.size() - 1),
       pid + "-3.cut.vdx"},
      {"whole but not a scene", "group \"doc\" {\n" + trevaskdouble::endMarker(14),
       pid + "-4.invalid.vdx"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(sendScene(port, c.bytes)) << c.what;
    // The renderer stores the stream after sendScene has returned. Waiting for the file also makes
    // the next check meaningful, as the stream has been judged by then.
    for (int i = 0; i < 250 && !testtree::fs::exists(tree.receivedDir() + "/" + c.file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(testtree::fs::exists(tree.receivedDir() + "/" + c.file)) << c.what;
    EXPECT_EQ(shown(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_TRUE(tree.receivedFiles().empty());
  EXPECT_EQ(tree.received(pid + "-2.cut.vdx"), scene);

  // After four rejected streams this whole one is number 5, which shows that bad input neither
  // stops the renderer nor disturbs its count.
  ASSERT_TRUE(sendScene(port, marked));
  ASSERT_TRUE(tree.waitForReceived(1));
  EXPECT_EQ(tree.received(pid + "-5.vdx"), scene) << "held without its end marker";
  EXPECT_EQ(shown(), std::vector<std::string>{"doc"});
}

TEST(Registry, ReadsOnlyRegularFilesWithoutBlocking) {
  testtree::TempTree tree;
  const std::string folder = trevaskdouble::registryFolder(tree.root());
  trevaskdouble::Registration self;
  // The test's own id is used because it surely belongs to a live process, so this entry is the
  // one that has to be listed.
  self.processId = ::getpid();
  self.version = 9;
  self.port = 3145;
  ASSERT_TRUE(trevaskdouble::writeRegistration(tree.root(), self));
  // Opening a FIFO for reading blocks until a writer comes, so a reader that does not guard
  // against it would hang the test here.
  ASSERT_EQ(::mkfifo((folder + "/1.instance").c_str(), 0600), 0);
  // The link leads to the valid registration; following it would list the same renderer twice and
  // make the size 2.
  testtree::fs::create_symlink(trevaskdouble::registrationPath(tree.root(), self.processId),
                               folder + "/2.instance");
  testtree::fs::create_directory(folder + "/3.instance");
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become process 1, which is alive, so the
  // number must be refused and not truncated.
  testtree::writeFile(folder + "/4.instance", "pid=4294967297\nport=3146\n");
  // Here the pid line stands behind 10,000 characters of filler, and the entry must stay out of
  // the list as well.
  testtree::writeFile(folder + "/5.instance", std::string(10000, 'x') + "\npid=1\n");
  const auto listed = trevaskdouble::readRegistrations(tree.root());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].processId, self.processId);
  EXPECT_EQ(listed[0].port, 3145);
}

} // namespace

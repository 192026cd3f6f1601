// An installation tree holding the renderer doubles, for the end-to-end
// tests. Every renderer double started in the tree is ended with the tree,
// whatever the test did; each double also ends by itself after a short
// lifetime, so that a crashed test leaves nothing running for long.
#pragma once

#include "double_common.h"
#include "test_tree.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testtree {

// The first port of the live-link range on which something listens, 0 when
// none: another program (another build's tests) holding one would answer the
// port scan in place of this test's renderers.
inline int busyLivePort() {
  for (int port = 3141; port <= 3151; ++port) {
    const int fd = trevaskdouble::connectTo("127.0.0.1", port, 200);
    if (fd >= 0) {
      ::close(fd);
      return port;
    }
  }
  return 0;
}

// Starts the program (the first argument) in a child process whose standard
// output and error go to the two files; the child's process id, or -1.
inline pid_t startWithOutputs(std::vector<std::string> args, const std::string &outPath,
                              const std::string &errPath) {
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

class DoubleTree {
public:
  DoubleTree() : received_(tree_.root() + "/received") {
    fs::create_directories(received_);
    ::setenv("TREVASK_DOUBLE_RECEIVED_DIR", received_.c_str(), 1);
    ::setenv("TREVASK_DOUBLE_LIFETIME", "120", 1);
  }
  ~DoubleTree() {
    kel_release_live();
    stopRenderers();
    ::unsetenv("TREVASK_DOUBLE_RECEIVED_DIR");
    ::unsetenv("TREVASK_DOUBLE_LIFETIME");
  }
  DoubleTree(const DoubleTree &) = delete;
  DoubleTree &operator=(const DoubleTree &) = delete;

  TempTree &tree() { return tree_; }
  const std::string &root() const { return tree_.root(); }
  const std::string &receivedDir() const { return received_; }

  // Installs the live library double and the renderer double for a version.
  std::string install(int version, bool floating = false) {
    const std::string folder = tree_.install(version, floating);
    tree_.support(version);
    fs::copy_file(LIVE_DOUBLE, folder + (version > 5 ? "keltrevasklive6.so" : "keltrevasklive.so"),
                  fs::copy_options::overwrite_existing);
    const std::string exe = kel::findExecutable(version, version);
    fs::copy_file(RENDERER_DOUBLE, exe, fs::copy_options::overwrite_existing);
    return folder;
  }

  std::vector<trevaskdouble::Registration> renderers() const {
    return trevaskdouble::readRegistrations(root());
  }

  // The scenes held so far, by file name ("<pid>-<n>.vdx").
  std::vector<std::string> receivedFiles() const { return filesOfKind(""); }
  // The scenes kept apart: "cut" ("<pid>-<n>.cut.vdx") or "invalid".
  std::vector<std::string> keptApart(const std::string &kind) const {
    return filesOfKind("." + kind);
  }

  // Waits until `count` scenes have arrived; false after the time limit.
  bool waitForReceived(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (receivedFiles().size() < count) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string received(const std::string &name) const { return readFile(received_ + "/" + name); }

  // Ends every renderer of this tree, registered or not yet: SIGTERM, then
  // SIGKILL after five seconds.
  void stopRenderers() {
    std::vector<std::int64_t> running;
    for (const auto &r : renderers())
      running.push_back(r.processId);
    for (const std::int64_t pid : processesStartedFromTheTree())
      if (std::find(running.begin(), running.end(), pid) == running.end())
        running.push_back(pid);
    for (const std::int64_t pid : running)
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const std::int64_t pid : running) {
      while (trevaskdouble::processAlive(pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (trevaskdouble::processAlive(pid))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  // Processes whose program path lies in this tree's application folders.
  std::vector<std::int64_t> processesStartedFromTheTree() const {
    std::vector<std::int64_t> pids;
    const std::string prefix = root() + "/Applications/";
    // Processes come and go while the folder is read: nothing here may
    // throw, as the tree's destructor calls it.
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const std::string cmdline = readFile(it->path().string() + "/cmdline");
      if (cmdline.rfind(prefix, 0) == 0)
        pids.push_back(std::stoll(name));
    }
    return pids;
  }

private:
  std::vector<std::string> filesOfKind(const std::string &kind) const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(received_)) {
      const fs::path name = entry.path().filename();
      if (name.extension() == ".vdx" && name.stem().extension().string() == kind)
        names.push_back(name.string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempTree tree_;
  std::string received_;
};

} // namespace testtree

// Installation discovery and the launch of the renderer.
#include "trevask_install.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program. The one-argument FilterEnv
// constructor reads the process environment through it.
extern char **environ;

namespace kel {

namespace {

// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialisation. Until a root is set it is empty, which means the real root.
std::string &rootStorage() {
  static std::string root;
  return root;
}

std::string &pluginFolderStorage() {
  static std::string folder;
  return folder;
}

bool isDirectory(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A process that cannot start needs no allocator: fork without the fork
// handlers where the C library offers that, so the intermediate child of the
// launch stays async-signal-safe even when the host runs other threads.
pid_t plainFork() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::_Fork();
#else
  return ::fork();
#endif
}

} // namespace

void setInstallRoot(const std::string &root) {
  std::string r = root;
  // All trailing slashes go, so "/" becomes "" and "/tmp/x//" becomes "/tmp/x". The paths appended
  // later bring their own leading slash.
  while (!r.empty() && r.back() == '/')
    r.pop_back();
  rootStorage() = r;
}

const std::string &installRoot() {
  return rootStorage();
}

std::string underInstallRoot(const std::string &absolutePath) {
  return rootStorage() + absolutePath;
}

void setPluginFolder(const std::string &path) {
  std::string folder = path;
  struct stat st {};
  // Only an existing regular file is cut back to its folder: "/a/b/lib.so" becomes "/a/b/" here
  // and "/a/b" below. A path that does not exist is kept as a folder name, and a bare file name
  // gives ".".
  if (!folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
  }
  // The size test keeps "/" itself from being trimmed to nothing.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  pluginFolderStorage() = folder;
}

const std::string &pluginFolder() {
  return pluginFolderStorage();
}

std::string installFolder(int version, bool floating) {
  return underInstallRoot("/Applications/Trevask" + std::to_string(version) +
                          (floating ? "_floating" : "") + ".app/Contents/MacOS/");
}

std::string supportFolder(int version) {
  return underInstallRoot("/Library/Application Support/Trevask" + std::to_string(version) + "/");
}

// The number is part of the name up to version 6 only: version 6 floating gives
// "trevask6_floating", version 7 regular gives "trevask".
std::string executableName(int version, bool floating) {
  std::string name = "trevask";
  if (version <= 6)
    name += std::to_string(version);
  if (floating)
    name += "_floating";
  return name;
}

std::string findLiveLibraryFolder(int minVersion, int maxVersion, int &foundVersion) {
  std::string result;
  for (int v = maxVersion; v >= minVersion; --v) {
    const std::string folder = installFolder(v, false);
    if (isDirectory(folder)) {
      result = folder;
      foundVersion = v;
      break;
    }
  }
  // This search ignores the caller's range. A regular 18 loses to a floating 19 but wins against a
  // floating 18. The comparison also runs when no regular folder was found, which is why
  // foundVersion has to start below every real version.
  for (int v = 20; v >= 5; --v) {
    const std::string folder = installFolder(v, true);
    if (isDirectory(folder) && v > foundVersion) {
      result = folder;
      foundVersion = v;
      break;
    }
  }
  return result;
}

// The variant is the outer loop here, so a regular 7 wins over a floating 20. findExecutable nests
// the loops the other way round and prefers the higher version, whichever variant it is.
int findLogFolderVersion() {
  for (const bool floating : {false, true})
    for (int v = 20; v >= 5; --v)
      if (isDirectory(installFolder(v, floating)))
        return v;
  return -1;
}

std::string findExecutable(int minVersion, int maxVersion) {
  for (int v = maxVersion; v >= minVersion; --v) {
    for (const bool floating : {false, true}) {
      const std::string folder = installFolder(v, floating);
      // Only the folder is tested. If the executable inside it is missing, that shows up later as
      // a failed execve in launchTrevask.
      if (exists(folder))
        return folder + executableName(v, floating);
    }
  }
  return {};
}

const std::vector<std::string> &launchFilteredVariables() {
  static const std::vector<std::string> names = {"PYTHONHOME",
                                                 "PYTHONPATH",
                                                 "QTWEBENGINE_CHROMIUM_FLAGS",
                                                 "QTWEBENGINE_REMOTE_DEBUGGING",
                                                 "QT_PLUGIN_PATH",
                                                 "NCS_USER_PREFS",
                                                 "NCS_MACHINE_PREFS",
                                                 "PYTHONDONTWRITEBYTECODE"};
  return names;
}

bool launchTrevask(int minVersion, int maxVersion) {
  // Everything the new process needs is made here, before any fork.
  std::string executable = findExecutable(minVersion, maxVersion);
  if (executable.empty())
    return false;
  // argv and envp point into `executable` and `environment`, so both must live until the fork is
  // done. The children only use this finished memory: allocating after a fork in a threaded
  // process can block on a lock that another thread held.
  char *argv[2] = {executable.data(), nullptr};
  const FilterEnv environment(launchFilteredVariables());
  char *const *envp = environment.envp();

  // The grandchild reports a failed execve (or the intermediate child a
  // failed fork) through this pipe; a successful execve closes it unwritten.
  int report[2];
  // The close-on-exec flag is set as the pipe is created, so a program started by another thread
  // at this moment cannot keep the write end open and delay the read below.
  if (::pipe2(report, O_CLOEXEC) != 0)
    return false;

  const pid_t intermediate = plainFork();
  if (intermediate == -1) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (intermediate == 0) {
    // Intermediate child: start the renderer and end at once, so that the
    // renderer is adopted by the system and reaped there, not by the host.
    const pid_t renderer = plainFork();
    if (renderer == 0) {
      ::execve(argv[0], argv, envp);
      // errno is saved first because the write may change it.
      const int error = errno;
      [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (renderer == -1) {
      const int error = errno;
      [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
      ::_exit(1);
    }
    ::_exit(0);
  }

  ::close(report[1]);
  // Reap the intermediate child; it ends right after its fork.
  int status = 0;
  // Only an interrupted wait is repeated. Other errors, such as a child already reaped because the
  // host ignores SIGCHLD, end the loop harmlessly: the result comes from the pipe, not from
  // `status`.
  while (::waitpid(intermediate, &status, 0) == -1 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  // The host's own write end is already closed, otherwise this read would never reach end of file.
  // It returns once the renderer has been started or a child has reported an error number.
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got == -1 && errno == EINTR);
  ::close(report[0]);
  // Zero bytes mean that every write end closed without a report, so execve succeeded. A reported
  // error number or a failed read gives false.
  return got == 0;
}

FilterEnv::FilterEnv(const std::vector<std::string> &names) : FilterEnv(names, environ) {}

FilterEnv::FilterEnv(const std::vector<std::string> &names, const char *const *environment) {
  if (environment != nullptr) {
    for (const char *const *entry = environment; *entry != nullptr; ++entry) {
      const std::size_t length = std::strlen(*entry);
      bool dropped = false;
      for (const std::string &name : names) {
        // The whole name must match and be followed by "=", so filtering PYTHONPATH drops
        // "PYTHONPATH=/x" but keeps "PYTHONPATH2=/x". The length test comes first and keeps the
        // index inside the entry.
        if (length >= name.size() + 1 && std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
            (*entry)[name.size()] == '=') {
          dropped = true;
          break;
        }
      }
      if (!dropped)
        entries_.insert(std::string(*entry, length));
    }
  }
  // The pointers are taken only after the set is complete. They refer to the set's own strings,
  // which do not move and must not change while the array is in use. An empty set still gives an
  // array holding the final null.
  array_ = new char *[entries_.size() + 1];
  std::size_t i = 0;
  for (const std::string &entry : entries_)
    array_[i++] = const_cast<char *>(entry.c_str());
  array_[i] = nullptr;
}

FilterEnv::~FilterEnv() {
  delete[] array_;
}

} // namespace kel

// Running the host program and reading and writing the files around it.
#pragma once

#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace plugintest {

struct HostRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// In a forked child: replaces the process by the host program with the
// arguments; exit status 127 when it cannot be started.
[[noreturn]] inline void execHost(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  static std::string program = HOST_PROGRAM;
  argv.push_back(program.data());
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Runs the host program with the arguments, standard input read from
// `input` (empty: /dev/null), and collects both output streams. `env` entries
// ("NAME=value") are added to the environment.
// `whileRunning`, when given, is called with the program's process id once
// it runs (to send it signals, for instance).
inline HostRun runHost(const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}, const std::string &input = {},
                       const std::function<void(pid_t)> &whileRunning = {}) {
  HostRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0)
    return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    const int null = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    dup2(null, 0);
    for (const std::string &e : env)
      putenv(const_cast<char *>(e.c_str()));
    execHost(args);
  }
  close(out[1]);
  close(err[1]);
  std::thread caller;
  if (whileRunning)
    caller = std::thread(whileRunning, pid);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (caller.joinable())
    caller.join();
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

} // namespace plugintest

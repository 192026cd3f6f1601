/*
 * Shows a plugin's console text and progress on a terminal and turns SIGINT and SIGTERM into a
 * break that the plugin can poll. Each override defined here first calls the MemHost version,
 * which keeps its own record, and then adds the visible or run-specific part. The signal handler
 * receives no object, so what it needs lives in file-level globals: RunHost::temporaryFile
 * publishes a name there, and testBreak reads the signal back. Handling starts with
 * installBreakSignals. Console lines and the bar share the terminal, so the bar is erased before a
 * line and drawn again after it.
 */
#include "run_host.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace c4dhost {

namespace {

// What the signal handler may touch: the signal that arrived, the temporary
// file's name (one of two buffers, switched atomically, so that the handler
// never sees a name half written) and the terminal of the progress bar.
volatile std::sig_atomic_t gBreakSignal = 0;
std::atomic<const char *> gTemporary{nullptr};
char gTemporaryNames[2][4097];
int gNextName = 0;
int gBarFd = -1;

// The first signal is merely noted, so that the command can stop in its own time through
// testBreak. A second one cleans up and ends the process from inside the handler, which is why it
// keeps to calls allowed there (unlink, write, _exit) and avoids stdio. SIGINT is 2, so its status
// is 130.
void onBreakSignal(int signal) {
  if (gBreakSignal == 0) {
    gBreakSignal = signal;
    return;
  }
  if (const char *name = gTemporary.load())
    ::unlink(name);
  if (gBarFd >= 0) {
    const char erase[] = "\r\x1b[K";
    [[maybe_unused]] const ssize_t n = ::write(gBarFd, erase, sizeof erase - 1);
  }
  ::_exit(128 + signal);
}

} // namespace

void installBreakSignals(int barFd) {
  gBarFd = barFd;
  // The flags stay zero, so SA_RESTART is not set and a blocking system call that is interrupted
  // can return early with EINTR.
  struct sigaction action {};
  action.sa_handler = onBreakSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int breakSignal() {
  return gBreakSignal;
}

std::string printable(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole; a line feed or an escape
    // byte becomes '?'.
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      c = '?';
  }
  return out;
}

RunHost::RunHost(std::FILE *console, std::FILE *progressTo)
    : console_(console), progress_(progressTo) {}

void RunHost::consolePrint(const std::string &text) {
  MemHost::consolePrint(text);
  if (!consoleShown_)
    return;
  // Erasing also empties drawn_; otherwise the drawBar below would take the bar for unchanged and
  // leave it off the screen.
  eraseBar();
  std::fprintf(console_, "%s\n", printable(text).c_str());
  std::fflush(console_);
  if (barShown_)
    drawBar();
}

// The text shows with the next bar value (plugins set the text, then the
// bar), so that one step draws once.
void RunHost::statusSetText(const std::string &text) {
  MemHost::statusSetText(text);
  statusText_ = printable(text);
}

void RunHost::statusSetBar(double percent) {
  MemHost::statusSetBar(percent);
  percent_ = std::clamp(percent, 0.0, 100.0);
  if (progress_) {
    barShown_ = true;
    drawBar();
  }
}

void RunHost::statusClear() {
  MemHost::statusClear();
  eraseBar();
  barShown_ = false;
  statusText_.clear();
  percent_ = 0;
}

void RunHost::drawBar() {
  if (!progress_)
    return;
  int columns = 80;
  winsize size{};
  if (ioctl(fileno(progress_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    columns = size.ws_col;
  constexpr int kBarWidth = 30;
  // Rounds to the nearest cell: 50 gives 15.5, cut to 15 cells, and 99 gives 30.2, a full bar,
  // while the number beside it still reads 99%.
  const int filled = static_cast<int>(percent_ / 100.0 * kBarWidth + 0.5);
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
  char number[16];
  std::snprintf(number, sizeof number, "%3d%% ", static_cast<int>(percent_));
  line += number;
  line += statusText_;
  // Keep to one terminal line; cut at a character boundary.
  const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
  // One column stays free so that the terminal does not wrap, since "\r" goes back to the start of
  // the current row alone. The limit counts bytes, not characters.
  if (line.size() > limit) {
    std::size_t cut = limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte
    // that starts one.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0u) == 0x80u)
      --cut;
    line.resize(cut);
  }
  if (line == drawn_)
    return;
  drawn_ = line;
  std::fprintf(progress_, "\r\x1b[K%s", line.c_str());
  std::fflush(progress_);
}

void RunHost::eraseBar() {
  if (progress_ && barShown_ && !drawn_.empty()) {
    std::fputs("\r\x1b[K", progress_);
    std::fflush(progress_);
  }
  drawn_.clear();
}

bool RunHost::saveFileSelect(hostapi::Filename &name, const std::string &title,
                             const std::string &forcedSuffix) {
  if (MemHost::saveFileSelect(name, title, forcedSuffix))
    return true;
  consolePrint("c4dhost_run: the file selector \"" + title +
               "\" was cancelled; pass the file to write with --output PATH.");
  return false;
}

void RunHost::commandEnded(hostapi::CommandOutcome outcome, const std::string &reason) {
  MemHost::commandEnded(outcome, reason);
  outcome_ = outcome;
  reason_ = reason;
}

bool RunHost::testBreak() {
  // The base call counts this test first, so breakTests() already holds its number, from 1.
  // std::raise returns after the handler has run, so the line below sees the signal at once.
  MemHost::testBreak();
  for (const auto &[test, signal] : raises_)
    if (test == breakTests())
      std::raise(signal);
  return gBreakSignal != 0 && !breakDeferred_;
}

void RunHost::temporaryFile(const std::string &path) {
  MemHost::temporaryFile(path);
  // A buffer holds 4096 bytes and the terminating zero. A longer path, like an empty one, leaves
  // the handler with nothing to remove.
  if (path.empty() || path.size() >= sizeof gTemporaryNames[0]) {
    gTemporary.store(nullptr);
    return;
  }
  // The copy goes into the buffer that is not published, and the pointer is stored once the name
  // is complete.
  char *name = gTemporaryNames[gNextName];
  std::memcpy(name, path.c_str(), path.size() + 1);
  gTemporary.store(name);
  gNextName ^= 1;
}

void RunHost::raiseAt(int test, int signal) {
  raises_.emplace_back(test, signal);
}

const Command *RunHost::find(const std::string &nameOrId) const {
  auto lower = [](std::string s) {
    for (char &c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Text made of digits alone is compared with ids and not with names, and as text: "7" finds id
  // 7, "007" does not.
  const bool numeric =
      !nameOrId.empty() && std::all_of(nameOrId.begin(), nameOrId.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
  for (const Command &c : commands()) {
    if (!c.accepted)
      continue;
    if (numeric ? std::to_string(c.id) == nameOrId : lower(c.name) == lower(nameOrId))
      return &c;
  }
  return nullptr;
}

} // namespace c4dhost

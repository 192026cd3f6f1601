/*
 * Serves a plugin's host calls: console lines, a one-line progress bar, a save dialog answered
 * from a preset path, and lists of icons and commands. Status calls store text and percentage, and
 * drawBar builds the line from them. drawn_ holds what the terminal shows, so drawBar can skip an
 * unchanged line and eraseBar knows if there is one to wipe. Commands handed over are owned here
 * until releaseCommands deletes them, at the latest in the destructor.
 */
#include "run_host.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The host's icon record: the host program only remembers what was asked for.
namespace hostapi {
class Icon {
public:
  std::string file;
  double pixelRatio = 1.0;
  bool found = false;
};
} // namespace hostapi

namespace c4dhost {

// Newlines are replaced too, so one call prints one line; bytes from 0x80 up pass, which keeps
// UTF-8 intact. "a\x1b[2J" becomes "a?[2J".
std::string printable(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      c = '?';
  }
  return out;
}

RunHost::RunHost(std::FILE *console, std::FILE *progressTo)
    : console_(console), progress_(progressTo) {}

RunHost::~RunHost() {
  releaseCommands();
}

void RunHost::consolePrint(const std::string &text) {
  // The bar has no newline, so text would land behind it. Erasing also empties drawn_, without
  // which drawBar would take the line as still shown and skip it.
  eraseBar();
  std::fprintf(console_, "%s\n", printable(text).c_str());
  std::fflush(console_);
  if (barShown_)
    drawBar();
}

// The text shows with the next bar value (plugins set the text, then the
// bar), so that one step draws once.
void RunHost::statusSetText(const std::string &text) {
  statusText_ = printable(text);
}

void RunHost::statusSetBar(double percent) {
  percent_ = std::clamp(percent, 0.0, 100.0);
  if (progress_) {
    barShown_ = true;
    drawBar();
  }
}

void RunHost::statusClear() {
  // Must come before barShown_ is reset, since eraseBar writes nothing once that is false.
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
  // Rounds to the nearest cell while the number below truncates: 50% fills 15 of 30, and 99% fills
  // all 30 but still reads 99%.
  const int filled = static_cast<int>(percent_ / 100.0 * kBarWidth + 0.5);
  std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
  char number[16];
  std::snprintf(number, sizeof number, "%3d%% ", static_cast<int>(percent_));
  line += number;
  line += statusText_;
  // Keep to one terminal line; cut at a character boundary.
  const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
  // One column stays free so the line does not wrap, as a carriage return could not reach the row
  // above.
  if (line.size() > limit) {
    std::size_t cut = limit;
    // Steps back over UTF-8 continuation bytes, so a character that straddles the limit is dropped
    // whole.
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
  if (!saveAnswer_) {
    saveCancelled_ = true;
    consolePrint("c4dhost_run: the file selector \"" + title +
                 "\" was cancelled; pass the file to write with --output PATH.");
    return false;
  }
  // Like a save dialog with a forced suffix: the suffix is added when the
  // chosen name lacks it. "-" (standard output) stays as it is.
  std::string path = *saveAnswer_;
  const std::string suffix = forcedSuffix.empty() ? std::string() : "." + forcedSuffix;
  // With suffix "txt", "out" becomes "out.txt". The match is case-sensitive, and the length test
  // keeps the subtraction from wrapping.
  if (path != "-" && !path.empty() && path.back() != '/' && !suffix.empty() &&
      (path.size() < suffix.size() ||
       path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0))
    path += suffix;
  name = hostapi::Filename(path);
  return true;
}

// A missing file still yields an icon, with found false. The host owns it, and the pointer stays
// valid as icons_ grows because only the unique_ptrs move.
hostapi::Icon *RunHost::loadIcon(const hostapi::Filename &file, double pixelRatio) {
  auto icon = std::make_unique<hostapi::Icon>();
  icon->file = file.path();
  icon->pixelRatio = pixelRatio;
  struct stat st {};
  icon->found = ::stat(icon->file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  icons_.push_back(std::move(icon));
  return icons_.back().get();
}

bool RunHost::registerCommand(std::int32_t id, const std::string &name, std::int32_t info,
                              hostapi::Icon *icon, const std::string &help,
                              hostapi::CommandData *command) {
  Command entry;
  entry.id = id;
  entry.name = name;
  entry.help = help;
  entry.info = info;
  entry.command = command;
  if (icon) {
    entry.icon = icon->file;
    entry.iconFound = icon->found;
  }
  // Only accepted entries block an id. A refused command is still recorded, and so still deleted
  // by releaseCommands.
  const bool taken = std::any_of(commands_.begin(), commands_.end(),
                                 [&](const Command &c) { return c.accepted && c.id == id; });
  entry.accepted = command != nullptr && !taken;
  commands_.push_back(std::move(entry));
  return commands_.back().accepted;
}

const Command *RunHost::find(const std::string &nameOrId) const {
  auto lower = [](std::string s) {
    for (char &c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // All-digit text is compared as an id only, never as a name; "007" does not match id 7.
  const bool numeric =
      !nameOrId.empty() && std::all_of(nameOrId.begin(), nameOrId.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      });
  for (const Command &c : commands_) {
    if (!c.accepted)
      continue;
    if (numeric ? std::to_string(c.id) == nameOrId : lower(c.name) == lower(nameOrId))
      return &c;
  }
  return nullptr;
}

// A command registered under several ids is deleted once. The list is emptied first, so no entry
// points to a deleted command.
void RunHost::releaseCommands() {
  std::vector<hostapi::CommandData *> owned;
  for (Command &c : commands_)
    if (c.command && std::find(owned.begin(), owned.end(), c.command) == owned.end())
      owned.push_back(c.command);
  commands_.clear();
  for (hostapi::CommandData *command : owned)
    delete command;
}

} // namespace c4dhost

// The host services of the host program: console, status bar (drawn as a
// progress bar on a terminal), the save-file selector answered from the
// command line, icons, command registration and the hair library.
#pragma once

#include "hostapi.h"
#include "memhost.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace c4dhost {

struct Command {
  std::int32_t id = 0;
  std::string name;
  std::string help;
  std::string icon; // the file the plugin named; empty without one
  bool iconFound = false;
  std::int32_t info = 0;
  hostapi::CommandData *command = nullptr;
  bool accepted = false;
};

class RunHost final : public hostapi::Host {
public:
  // `progressTo` receives the progress bar, or null for none.
  RunHost(std::FILE *console, std::FILE *progressTo);
  ~RunHost() override;
  RunHost(const RunHost &) = delete;
  RunHost &operator=(const RunHost &) = delete;

  void consolePrint(const std::string &text) override;
  void statusSetText(const std::string &text) override;
  void statusSetBar(double percent) override;
  void statusClear() override;
  bool saveFileSelect(hostapi::Filename &name, const std::string &title,
                      const std::string &forcedSuffix) override;
  hostapi::Icon *loadIcon(const hostapi::Filename &file, double pixelRatio) override;
  bool registerCommand(std::int32_t id, const std::string &name, std::int32_t info,
                       hostapi::Icon *icon, const std::string &help,
                       hostapi::CommandData *command) override;
  hostapi::HairLibrary *hairLibrary() override { return &hair_; }

  // The answer of the save-file selector; none cancels it.
  void setSaveAnswer(std::optional<std::string> path) { saveAnswer_ = std::move(path); }
  bool saveWasCancelled() const { return saveCancelled_; }

  const std::vector<Command> &commands() const { return commands_; }
  // The accepted command with this name (any case) or decimal id, or null.
  const Command *find(const std::string &nameOrId) const;
  // Deletes every command handed over; to be called before the plugin
  // library is unloaded.
  void releaseCommands();

private:
  void drawBar();
  void eraseBar();

  std::FILE *console_;
  std::FILE *progress_;
  bool barShown_ = false;
  std::string drawn_; // the bar line on the terminal now
  std::string statusText_;
  double percent_ = 0;
  std::optional<std::string> saveAnswer_;
  bool saveCancelled_ = false;
  std::vector<std::unique_ptr<hostapi::Icon>> icons_;
  std::vector<Command> commands_;
  memhost::MemHairLibrary hair_;
};

// Text from the plugin made safe for a terminal: control bytes other than
// the tab become '?'.
std::string printable(const std::string &text);

} // namespace c4dhost

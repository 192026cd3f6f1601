// The host services of the host program: the in-memory host's services
// (command registry, icons, the save-file selector's answer, the hair
// library) with the console on a stream and the status bar drawn as a
// progress bar on a terminal.
#pragma once

#include "hostapi.h"
#include "memhost.h"

#include <cstdio>
#include <string>

namespace c4dhost {

using Command = memhost::RegisteredCommand;

class RunHost final : public memhost::MemHost {
public:
  // `progressTo` receives the progress bar, or null for none.
  RunHost(std::FILE *console, std::FILE *progressTo);
  RunHost(const RunHost &) = delete;
  RunHost &operator=(const RunHost &) = delete;

  void consolePrint(const std::string &text) override;
  void statusSetText(const std::string &text) override;
  void statusSetBar(double percent) override;
  void statusClear() override;
  // Without an answer the selector is cancelled and the console says how
  // to give one.
  bool saveFileSelect(hostapi::Filename &name, const std::string &title,
                      const std::string &forcedSuffix) override;

  // The accepted command with this name (any case) or decimal id, or null.
  const Command *find(const std::string &nameOrId) const;

private:
  void drawBar();
  void eraseBar();

  std::FILE *console_;
  std::FILE *progress_;
  bool barShown_ = false;
  std::string drawn_; // the bar line on the terminal now
  std::string statusText_;
  double percent_ = 0;
};

// Text from the plugin made safe for a terminal: control bytes other than
// the tab become '?'.
std::string printable(const std::string &text);

} // namespace c4dhost

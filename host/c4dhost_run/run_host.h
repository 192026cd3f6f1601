// The host services of the host program: the in-memory host's services
// (command registry, icons, the save-file selector's answer, the hair
// library) with the console on a stream and the status bar drawn as a
// progress bar on a terminal.
#pragma once

#include "hostapi.h"
#include "memhost.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // The command's figures are kept for the run's report (lastReport()).
  void commandReport(const hostapi::CommandReport &report) override { lastReport_ = report; }
  const std::optional<hostapi::CommandReport> &lastReport() const { return lastReport_; }

  // The outcome is kept for the exit status (outcome()).
  void commandEnded(hostapi::CommandOutcome outcome, const std::string &reason) override;
  // True once SIGINT or SIGTERM arrived (installBreakSignals).
  bool testBreak() override;
  // Kept where the signal handler finds it: a second signal removes it.
  void temporaryFile(const std::string &path) override;

  // For tests of the break: raises `signal` in this process at break test
  // number `test` (counted from 1).
  void raiseAt(int test, int signal);

  // A run of frames: the plugin's console lines are only recorded (the
  // frames print their own lines), and a break signal lets the frame under
  // way finish (the run stops after it) instead of cancelling it.
  void setConsoleShown(bool shown) { consoleShown_ = shown; }
  void setBreakDeferred(bool deferred) { breakDeferred_ = deferred; }

  // The last outcome told, if any, and its reason.
  const std::optional<hostapi::CommandOutcome> &outcome() const { return outcome_; }
  const std::string &reason() const { return reason_; }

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
  std::optional<hostapi::CommandOutcome> outcome_;
  std::optional<hostapi::CommandReport> lastReport_;
  std::string reason_;
  std::vector<std::pair<int, int>> raises_; // break test number, signal
  bool consoleShown_ = true;
  bool breakDeferred_ = false;
};

// SIGINT and SIGTERM set the break (breakSignal); a second one ends the
// process at once with 128 + its number, after removing the temporary file
// the plugin named and erasing the progress bar line on `barFd` (-1: none).
void installBreakSignals(int barFd);
// The first break signal that arrived, or 0.
int breakSignal();

// Text from the plugin made safe for a terminal: control bytes other than
// the tab become '?'.
std::string printable(const std::string &text);

} // namespace c4dhost

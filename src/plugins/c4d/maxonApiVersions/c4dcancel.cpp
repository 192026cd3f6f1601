#include "c4dcancel.h"

#include "hostapi.h"

#include <chrono>

namespace {

constexpr auto kBreakTestInterval = std::chrono::milliseconds(2);

// On the host's thread only, like every command.
std::chrono::steady_clock::time_point gLastTest{};

} // namespace

void checkForBreak() {
  const auto now = std::chrono::steady_clock::now();
  if (now - gLastTest < kBreakTestInterval)
    return;
  gLastTest = now;
  if (hostapi::Host *h = hostapi::host(); h && h->testBreak())
    throw CommandCancelled();
}

void checkForBreakNow() {
  gLastTest = std::chrono::steady_clock::now();
  if (hostapi::Host *h = hostapi::host(); h && h->testBreak())
    throw CommandCancelled();
}

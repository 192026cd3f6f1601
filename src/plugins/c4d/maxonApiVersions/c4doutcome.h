// A finished command's report as console lines, and how the command ended
// (the outcome the host is told).
#pragma once

#include "hostapi.h"

#include <string>
#include <vector>

struct ExportReport;

// The head line (where the scene went, or why it did not), the counts, the
// extent, the renderer reached, and every warning. `command` is "Export",
// "Render" or "Update".
std::vector<std::string> reportLines(const ExportReport &report, const std::string &command);
// Done, done with warnings, failed or cancelled.
hostapi::CommandOutcome reportOutcome(const ExportReport &report);
// The head line without the command's prefix and full stop: the one line the
// host shows for a command that did not simply succeed (empty when done).
std::string reportReason(const ExportReport &report, const std::string &command);
// The report in figures, as the host's commandReport takes it.
hostapi::CommandReport commandReport(const ExportReport &report, const std::string &command);

// The host's break test while a command works: the walk and the big mesh
// parts ask it with their progress, and a break unwinds the export with
// CommandCancelled, which the exporter's flows catch.
#pragma once

#include <exception>

struct CommandCancelled : std::exception {
  const char *what() const noexcept override { return "cancelled"; }
};

// Asks the host's break test when a few milliseconds of work have passed
// since it was last asked; throws CommandCancelled once the user asked to stop.
void checkForBreak();
// Asks it now, whatever the time since the last test (a flow's last word
// before it commits its output), and starts the interval again.
void checkForBreakNow();

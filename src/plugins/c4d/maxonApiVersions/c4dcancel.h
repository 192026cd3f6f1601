// The host's break test while a command works: the walk and the big mesh
// parts ask it with their progress, and a break unwinds the export with
// CommandCancelled, which the exporter's flows catch.
#pragma once

#include <exception>

struct CommandCancelled : std::exception {
  const char *what() const noexcept override { return "cancelled"; }
};

// Asks the host's break test; throws CommandCancelled once the user asked to
// stop. Called with every progress step of the walk and of the big mesh
// parts, so that a few milliseconds of work at most lie between two tests.
void checkForBreak();

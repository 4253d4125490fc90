#pragma once
// tarvel-flash's device commands for one target, told as a person reads them: the system's
// log lines on stdout, progress on stderr (a live bar on a terminal), notes as
// "tarvel-flash: ..." on stderr.

#include "board/board_result.h"
#include "cli/options.h"

namespace tarvel {

// Runs options.command against the first target, told as log lines and progress, and returns
// what it came to.
BoardResult RunHumanSession(const CliOptions& options);
// The same, returning the exit status.
int RunDeviceCommand(const CliOptions& options);

} // namespace tarvel

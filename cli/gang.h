#pragma once
// A device command over several targets at once. Each target's session runs in a worker
// process of its own (tarvel-flash itself, run for that one target with --json), so one
// board's failure, hang or crash cannot touch another's. This process only schedules, draws
// progress and writes the results; it never talks to a device.

#include "cli/flash_session.h"
#include "cli/options.h"

namespace tarvel {

// Runs options.command on every target of options (at most options.jobs at once) and returns
// the exit status: 0 when all succeeded, otherwise the worst of the targets' (2 over 1).
// selfPath is this program's executable. firmware, for a command that takes a file, is the
// file as the run read and checked it (a sealed snapshot), image its range and CRC: every
// worker flashes exactly those bytes, and a result with another image is an error.
int RunGang(const CliOptions& options, const std::string& selfPath, const CHexSource* firmware,
            const FirmwareImage& image);

} // namespace tarvel

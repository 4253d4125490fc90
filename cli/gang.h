#pragma once
// A device command over several targets at once. Each target's session runs in a worker
// process of its own (tarvel-flash itself, run for that one target with --json), so one
// board's failure, hang or crash cannot touch another's. This process only schedules, draws
// progress and writes the results; it never talks to a device.

#include "cli/board_plans.h"
#include "cli/options.h"
#include "core/image/file_access.h"

namespace tarvel {

// Runs options.command on every target of options (at most options.jobs at once) and returns
// the exit status: 0 when all succeeded, otherwise the worst of the targets' (2 over 1).
// selfPath is this program's executable. firmwareFile, for a command that takes a file, is the
// run's firmware as it read, checked and merged it, written as one Intel HEX file (sealed); the
// gang closes it. image is its range and CRC: every worker flashes exactly those bytes, and a
// result with another image is an error (unless each board gets its own serial number).
int RunGang(const CliOptions& options, const std::string& selfPath, FileHandle firmwareFile,
            const FirmwareImage& image);

} // namespace tarvel

#pragma once
// tarvel-flash station: the station (station/station.h: a slot per target, each board flashed
// once as flash does) with the command line's sinks: the terminal's live lines and table, JSON
// events, the records of --results, the --on-result command and the --http page. --boards N,
// Ctrl-C, SIGTERM or a closed console end the run, each slot once its current board is done or
// abandoned, and the summary is printed.

#include "cli/options.h"
#include "core/image/firmware_load.h"

namespace tarvel {

// Runs the station over options.targets with the firmware image (loaded and checked by the
// caller) and returns the exit status: 0 when every board passed (or none came), otherwise the
// worst of the boards' codes.
int RunStation(const CliOptions& options, const FirmwareImage& image);

} // namespace tarvel

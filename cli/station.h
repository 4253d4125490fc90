#pragma once
// tarvel-flash station: a production line's loop. Each target is a slot (a socket of the
// fixture) that runs on a thread of its own: it waits for a board to be seated, flashes it as
// flash does, tells the result (and runs the --on-result command), then waits for the board to
// be taken out before it waits for the next, so that a seated board is flashed once. The
// firmware is read and checked once for the whole run. A failed board never stops its slot or
// another; --boards N, Ctrl-C, SIGTERM or a closed console end the run, each slot once its
// current board is done or abandoned, and the summary is printed.

#include "cli/options.h"
#include "core/image/firmware_load.h"

namespace tarvel {

// Runs the station over options.targets with the firmware image (loaded and checked by the
// caller) and returns the exit status: 0 when every board passed (or none came), otherwise the
// worst of the boards' codes.
int RunStation(const CliOptions& options, const FirmwareImage& image);

} // namespace tarvel

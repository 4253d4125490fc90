#pragma once
// The line tarvel-flash adds under a link's own message: the cause, and what to do about it.

#include "cli/options.h"

#include <string>

namespace tarvel {

// A serial port that did not open: error is the system's error number (ENOTTY: not a terminal,
// EBUSY: held by another program; 0: the port refused the settings at baud).
std::string SerialOpenHint(const std::string& port, int error, uint32_t baud);
// A USB HID device that did not open: hidapi missing (unavailable), a matching device node that
// refused to open with error, or no matching device at all (refused empty). target is the
// target's canonical name.
std::string UsbOpenHint(const std::string& target, bool unavailable, const std::string& refused,
                        int error);
// A device that did not answer: before the connect succeeded (the usual causes for its link),
// or after it, during phase ("erasing", ...; "connecting" again before a new flash round).
std::string NoAnswerHint(const CliTarget& target, bool connected, const char* phase);

} // namespace tarvel

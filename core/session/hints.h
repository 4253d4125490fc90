#pragma once
// The line tarvel-flash adds under a link's own message: the cause, and what to do about it.

#include "core/session/target_word.h"
#include "core/transport/open_error.h"

#include <string>

namespace tarvel {

// A serial port that did not open, from the link's error value (Settings: the port refused the
// settings at baud).
std::string SerialOpenHint(const std::string& port, const LinkOpenError& error, uint32_t baud);
// A USB HID device that did not open: the HID library missing (Unavailable), a matching device
// that refused to open (its node in error.device), or no matching device at all (NotFound).
// target is the target's canonical name.
std::string UsbOpenHint(const std::string& target, const LinkOpenError& error);
// A device that did not answer: before the connect succeeded (the usual causes for its link),
// or after it, during phase ("erasing", ...; "connecting" again before a new flash round).
// rateWord: how the caller's user sets a serial rate ("--baud", "serial:PORT@BAUD").
std::string NoAnswerHint(const DeviceTarget& target, bool connected, const char* phase,
                         const char* rateWord = "--baud");

} // namespace tarvel

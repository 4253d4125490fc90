#pragma once
// The line a front end adds under a link's own message: the cause, and what to do about it, in
// the front end's words where the remedy is one of its own (HintWords).

#include "core/session/target_word.h"
#include "core/transport/hid_link.h"
#include "core/transport/open_error.h"

#include <string>
#include <vector>

namespace tarvel {

// What a front end's user does to follow a hint.
struct HintWords {
    // How the user sees what is attached ("'tarvel-flash list' shows what is attached"); ""
    // when the front end has no such way.
    std::string listAdvice;
    // How the user sets a serial rate ("--baud", "serial:PORT@BAUD").
    std::string rateWord = "the baud rate";
};

// A serial port that did not open, from the link's error value (Settings: the port refused the
// settings at baud).
std::string SerialOpenHint(const std::string& port, const LinkOpenError& error, uint32_t baud,
                           const HintWords& words);
// A USB HID device that did not open: the HID library missing (Unavailable), a matching device
// that refused to open (its node in error.device), or no matching device at all (NotFound).
// target is the target's canonical name.
std::string UsbOpenHint(const std::string& target, const LinkOpenError& error,
                        const HintWords& words);
// A USB target that matches several attached devices: each of them, and how to name one.
std::string UsbAmbiguousHint(const DeviceTarget& target, const std::vector<HidMatch>& matches);
// A device that did not answer: before the connect succeeded (the usual causes for its link),
// or after it, during phase ("erasing", ...; "connecting" again before a new flash round).
std::string NoAnswerHint(const DeviceTarget& target, bool connected, const char* phase,
                         const HintWords& words);

} // namespace tarvel

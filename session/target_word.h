#pragma once
// A target in one word, as the library and the canonical names write it:
// udp:ADDR[:PORT], serial:PORT[@BAUD], usb:VID:PID[:SERIAL], usb:port=PORT
// (usb:VID:PID:port=PORT), usb:/dev/hidrawN or /dev/hidrawN.

#include "cli/options.h"

#include <string>

namespace tarvel {

// False with one line in error for a word that names no target.
bool ParseTargetWord(const std::string& word, CliTarget& target, std::string& error);

} // namespace tarvel

/*
 * Turns one word into a link type and its address: the prefix picks the link, and the rest goes to
 * that link's own parser. The target is reset to its defaults first and filled in as parsing goes
 * on, so after a failure it may be partly set and only the return value tells whether it can be
 * used.
 */
#include "session/target_word.h"

namespace tarvel {

bool ParseTargetWord(const std::string& word, CliTarget& target, std::string& error) {
    target = CliTarget::Default();
    auto after = [&](const char* prefix, std::string& rest) {
        size_t n = std::char_traits<char>::length(prefix);
        if (word.compare(0, n, prefix) != 0)
            return false;
        rest = word.substr(n);
        return true;
    };
    std::string rest;
    bool parsed = false;
    if (after("udp:", rest)) {
        target.linkType = LINK_UDP;
        parsed = ParseUdpTarget(rest, target.udpAddress, target.udpPort);
    } else if (after("serial:", rest)) {
        target.linkType = LINK_SERIAL;
        // PORT@BAUD when what follows the last '@' is a rate; else the whole is the port (a
        // device path may hold an '@').
        size_t at = rest.rfind('@');
        // In "/dev/x@y" the tail "y" is no rate, so the '@' stays in the path.
        if (at != std::string::npos && ParseBaudRate(rest.substr(at + 1), target.baudIndex)) {
            target.baudGiven = true;
            rest.resize(at);
        }
        parsed = ParseSerialPort(rest, target.comPortIndex, target.serialPath);
    } else if (after("usb:", rest)) {
        target.linkType = LINK_USB;
        parsed = ParseUsbDevice(rest, target);
    } else if (word.compare(0, 5, "/dev/") == 0) {
        target.linkType = LINK_USB;
        // The whole word is passed, which is the same text that "usb:/dev/hidraw0" leaves after
        // its prefix.
        parsed = ParseUsbDevice(word, target);
    }
    if (!parsed)
        error = "not a target: '" + VisibleWord(word) +
                "' (udp:ADDR[:PORT], serial:PORT[@BAUD], usb:VID:PID[:SERIAL], usb:port=PORT or "
                "/dev/hidrawN)";
    return parsed;
}

} // namespace tarvel

#include "core/session/hints.h"

#include "core/system/system_paths.h"
#include "core/transport/serial_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarvel {

namespace {

// Where the ports' names are found: the system's place and the front end's way, either or both.
std::string WherePortsAre(const HintWords& words) {
    std::string system = Remedies().portNotFound;
    if (system.empty() || words.listAdvice.empty())
        return system + words.listAdvice;
    return system + ", and " + words.listAdvice;
}

// "; " and the front end's way to see what is attached, or nothing.
std::string ListAdvice(const HintWords& words) {
    return words.listAdvice.empty() ? "" : "; " + words.listAdvice;
}

} // namespace

std::string SerialOpenHint(const std::string& port, const LinkOpenError& error, uint32_t baud,
                           const HintWords& words) {
    std::string said = port + ": " + error.message;
    switch (error.kind) {
    case OpenFailure::Settings:
        return port + ": the port refused the settings (8N1 at " + std::to_string(baud) + " baud)";
    case OpenFailure::NotFound:
        return said + "; no such port here" +
               (WherePortsAre(words).empty() ? "" : ": " + WherePortsAre(words));
    case OpenFailure::NoPermission:
        return said + "; " + Remedies().portNoPermission;
    case OpenFailure::InUse:
        return said + "; another program holds the port (a terminal program, another "
                      "tarvel-flash): close it and try again";
    case OpenFailure::NotAPort:
        return port + ": not a serial port; give a device such as " + Remedies().portExample +
               (WherePortsAre(words).empty() ? "" : ": " + WherePortsAre(words));
    default:
        return said;
    }
}

std::string UsbOpenHint(const std::string& target, const LinkOpenError& error,
                        const HintWords& words) {
    if (error.kind == OpenFailure::Unavailable)
        return Remedies().hidUnavailable;
    if (!error.device.empty()) {
        if (error.kind == OpenFailure::NoPermission)
            return error.device + ": " + error.message + "; " + Remedies().hidNoPermission;
        return error.device + ": found but it did not open (" + error.message +
               "); another program may hold it";
    }
    std::string looked = target.rfind("usb:", 0) == 0 ? target.substr(4) : target;
    return "no USB HID device " + looked +
           " is attached: check the cable and that the board runs its bootloader" +
           Remedies().hidNotFound + ListAdvice(words);
}

std::string UsbAmbiguousHint(const DeviceTarget& target, const std::vector<HidMatch>& matches) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "usb:%04X:%04X", static_cast<unsigned>(target.vendorId),
                  static_cast<unsigned>(target.productId));
    std::string listed, pick;
    for (const HidMatch& m : matches) {
        listed += (listed.empty() ? "" : ", ") + m.path + " (serial number " +
                  (m.serialNumber.empty() ? std::string("none") : "'" + m.serialNumber + "'") +
                  (m.port.empty() ? std::string() : ", port " + m.port) + ")";
        const bool ownSerial =
            !m.serialNumber.empty() &&
            std::count_if(matches.begin(), matches.end(), [&](const HidMatch& other) {
                return other.serialNumber == m.serialNumber;
            }) == 1;
        std::string word = ownSerial         ? std::string(ids) + ":" + m.serialNumber
                           : !m.port.empty() ? std::string(ids) + ":port=" + m.port
                                             : "usb:" + m.path;
        pick += (pick.empty() ? "" : ", ") + word;
    }
    return listed + "; name one: " + pick;
}

std::string NoAnswerHint(const DeviceTarget& target, bool connected, const char* phase,
                         const HintWords& words) {
    if (connected && std::strcmp(phase, "connecting") == 0) // asked again after a silent round
        return target.Name() +
               " no longer answers the connect: was it reset, unplugged or switched off?";
    if (connected)
        return target.Name() + " stopped answering while " + phase +
               ": was the board reset, unplugged or switched off?";
    std::string causes =
        target.Name() + " did not answer: is the bootloader running (reset the board into it)";
    switch (target.linkType) {
    case LINK_UDP:
        return causes + ", are the address and port right (the default is " + DEFAULT_UDP_ADDRESS +
               ":" + std::to_string(DEFAULT_UDP_PORT) + "), is the board on this network?";
    case LINK_SERIAL:
        return causes + ", is this the right port, and the bootloader's rate (" + words.rateWord +
               ", " + std::to_string(SERIAL_BAUD_RATES[DEFAULT_BAUD_INDEX]) +
               " by default)? Is another program using the port?";
    case LINK_USB:
        return causes + "? Is another program reading the device?";
    }
    return causes + "?";
}

} // namespace tarvel

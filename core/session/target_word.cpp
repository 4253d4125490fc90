#include "core/session/target_word.h"

#include "core/system/system_paths.h"
#include "core/system/words.h"
#include "core/transport/ipv4.h"
#include "core/transport/serial_link.h"
#include "core/transport/serial_port.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarvel {

namespace {

constexpr const char* USB_PORT_PREFIX = "port="; // --usb port=1-1.4

// What a targets file line holds, with USB device paths as this system writes them.
std::string OneTargetALine() {
    return std::string("one target a line: --udp ADDR[:PORT], --serial PORT [--baud N] or "
                       "--usb [VID:PID[:SERIAL]|") +
           Remedies().usbPath + "]";
}

} // namespace

std::string BaudRateList() {
    std::string list;
    // Commas stand between the rates and " or " before the last, so three rates read "A, B or C".
    for (int k = 0; k < SERIAL_BAUD_COUNT; ++k)
        list += (k == 0                       ? ""
                 : k + 1 == SERIAL_BAUD_COUNT ? " or "
                                              : ", ") +
                std::to_string(SERIAL_BAUD_RATES[k]);
    return list;
}

// A HID device node (/dev/hidraw3) or a Windows device interface path (\\?\hid#...).
bool IsUsbDevicePath(const std::string& text) {
    // The size checks refuse a bare prefix, which names no device.
    return (text.rfind("/dev/", 0) == 0 && text.size() > 5) ||
           (text.rfind("\\\\?\\", 0) == 0 && text.size() > 4);
}

// Tells whether the word after --usb is its value or the next option. It looks at the form alone;
// ParseUsbDevice() decides later whether the value is good.
bool IsUsbValue(const std::string& word) {
    return word.find(':') != std::string::npos || IsUsbDevicePath(word) ||
           word.rfind(USB_PORT_PREFIX, 0) == 0;
}

// Tries the value on a scratch target and returns an empty string when it parses, otherwise the
// text of the refusal. An option added to TARGET_OPTIONS needs a branch here too, or
// ParseTargetLine() refuses it as not being a link option.
std::string TargetValueError(const std::string& option, const std::string& value) {
    DeviceTarget target;
    std::string what;
    if (option == "--udp") {
        if (ParseUdpTarget(value, target.udpAddress, target.udpPort))
            return {};
        what = "UDP address (expected A.B.C.D[:PORT] or localhost[:PORT])";
    } else if (option == "--serial") {
        if (ParseSerialPort(value, target.comPortIndex, target.serialPath))
            return {};
        what = "serial port (expected COM1..COM256 or a device path)";
    } else if (option == "--baud") {
        if (ParseBaudRate(value, target.baudIndex))
            return {};
        what = "baud rate (" + BaudRateList() + ")";
    } else if (option == "--usb") {
        if (ParseUsbDevice(value, target))
            return {};
        what = std::string("USB device (expected VID:PID[:SERIAL] in hexadecimal, port=PORT, or ") +
               Remedies().usbPath + ")";
    } else {
        return "not a link option";
    }
    return "bad " + what + " '" + VisibleWord(value) + "'";
}

// Takes one link option and at most one --baud, in either order. The target is reset at the start
// and filled along the way, so its content is meaningful only when the result is true.
bool ParseTargetLine(const std::vector<std::string>& words, DeviceTarget& target,
                     std::string& error) {
    std::vector<std::string> names(std::begin(TARGET_OPTIONS), std::end(TARGET_OPTIONS));
    bool haveLink = false, haveBaud = false;
    // Kept apart from the target until the end, because --baud may come before the --serial it
    // belongs to.
    int32_t baudIndex = DEFAULT_BAUD_INDEX;
    target = DeviceTarget::Default();
    for (size_t k = 0; k < words.size(); ++k) {
        const std::string& word = words[k];
        if (word.size() < 2 || word[0] != '-') {
            error = "'" + VisibleWord(word) + "' is not an option: " + OneTargetALine();
            return false;
        }
        // Only the first '=' splits the word, so "--usb=port=1-1.4" gives the option "--usb" and
        // the value "port=1-1.4". Without an '=' the whole word is the name.
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::string nearest = NearestWord(name, names);
            error = "unknown option '" + VisibleWord(name) + "'" +
                    (nearest.empty() ? std::string() : " (did you mean '" + nearest + "'?)");
            return false;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (name == "--usb") {
            // The value of --usb is optional: the next word is consumed only if it looks like a
            // USB value. In "--usb --baud N" the word "--baud" is therefore left for the next
            // turn.
            if (k + 1 < words.size() && IsUsbValue(words[k + 1]))
                value = words[++k];
        } else if (k + 1 < words.size()) {
            // The other options take the next word whatever it is. In "--udp --baud" the word
            // "--baud" becomes the address and is refused as one.
            value = words[++k];
        } else {
            const char* type = name == "--udp" ? "ADDR[:PORT]" : name == "--baud" ? "N" : "PORT";
            error = name + " needs its " + type;
            return false;
        }
        // Covers both a bare --usb and "--usb=": either one stands for the default ids.
        if (name == "--usb" && value.empty())
            value = UsbIdsText(DEFAULT_VENDOR_ID, DEFAULT_PRODUCT_ID);
        // The value is checked here for every option, which is why the parser calls further down
        // ignore their results.
        if (std::string why = TargetValueError(name, value); !why.empty()) {
            error = name + ": " + why;
            return false;
        }
        if (name == "--baud") {
            if (haveBaud) {
                error = "--baud given more than once: it applies to every --serial (a targets "
                        "file line may set its own)";
                return false;
            }
            haveBaud = true;
            ParseBaudRate(value, baudIndex);
            continue;
        }
        // A second link option is refused even when it repeats the first, since a line describes
        // one target.
        if (haveLink) {
            error = OneTargetALine();
            return false;
        }
        haveLink = true;
        if (name == "--udp") {
            ParseUdpTarget(value, target.udpAddress, target.udpPort);
        } else if (name == "--serial") {
            target.linkType = LINK_SERIAL;
            ParseSerialPort(value, target.comPortIndex, target.serialPath);
        } else {
            target.linkType = LINK_USB;
            ParseUsbDevice(value, target);
        }
    }
    if (!haveLink) {
        error = OneTargetALine();
        return false;
    }
    // Only now is the link type settled, so only now can a rate be matched to it. baudGiven
    // records that the rate was asked for; Word() writes the rate only then.
    if (haveBaud) {
        if (target.linkType != LINK_SERIAL) {
            error = "--baud belongs to a --serial target";
            return false;
        }
        target.baudIndex = baudIndex;
        target.baudGiven = true;
    }
    return true;
}

bool ParseUdpTarget(const std::string& text, uint32_t& address, uint16_t& port) {
    std::string host = text;
    uint16_t parsedPort = DEFAULT_UDP_PORT;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string portText = text.substr(colon + 1);
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long value = std::strtoul(portText.c_str(), nullptr, 10);
        if (value < 1 || value > 65535)
            return false;
        parsedPort = static_cast<uint16_t>(value);
    }
    uint32_t parsed = 0;
    // A dotted IPv4 address, or "localhost"; names are not looked up.
    if (host == "localhost")
        host = "127.0.0.1";
    if (!ParseDottedQuad(host.c_str(), parsed))
        return false;
    address = parsed;
    port = parsedPort;
    return true;
}

// Gives either a table index with an empty path, or a path with index 0. Readers must look at the
// path first, because index 0 by itself means COM1.
bool ParseSerialPort(const std::string& text, int32_t& index, std::string& path) {
    // COMn and its device name \\.\COMn, in any case, name one port: COM1..COM25 by the link's
    // table, the ports past it by the system's device name for them.
    const bool deviceName = text.rfind("\\\\.\\", 0) == 0;
    const std::string com = deviceName ? text.substr(4) : text;
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    // One to three digits without a leading zero may follow COM, so "COM08" is not taken as COM8.
    if (com.size() >= 4 && com.size() <= 6 && upper(com[0]) == 'C' && upper(com[1]) == 'O' &&
        upper(com[2]) == 'M' && com.find_first_not_of("0123456789", 3) == std::string::npos &&
        com[3] != '0') {
        int number = std::atoi(com.c_str() + 3);
        if (number > HIGHEST_COM_PORT)
            return false;
        // COM8 gives index 7 and no path. COM30 is past the table, so it gives index 0 and the
        // path that SerialPortName() writes for index 29.
        index = number <= SERIAL_PORT_COUNT ? number - 1 : 0;
        path.clear();
        if (number > SERIAL_PORT_COUNT) {
            char name[32];
            SerialPortName(number - 1, name, sizeof name);
            path = name;
        }
        return true;
    }
    // Any other device path: /dev/..., or another Windows device name.
    if ((!text.empty() && text[0] == '/') || deviceName) {
        path = text;
        index = 0;
        return true;
    }
    return false;
}

// The text must equal a table entry exactly, so a sign, a space or a leading zero is refused. The
// result is the place in the table, not the rate.
bool ParseBaudRate(const std::string& text, int32_t& index) {
    for (int32_t k = 0; k < SERIAL_BAUD_COUNT; ++k)
        if (text == std::to_string(SERIAL_BAUD_RATES[k])) {
            index = k;
            return true;
        }
    return false;
}

// Accepts a device path, "port=PORT" with the default ids, or VID:PID followed by nothing, a
// serial number or "port=PORT". The fields of the forms not used are cleared, because Name() lets
// a path win over a port and a port over a serial number.
bool ParseUsbDevice(const std::string& text, DeviceTarget& target) {
    if (IsUsbDevicePath(text)) {
        target.usbPath = text;
        target.usbSerial.clear();
        target.usbPort.clear();
        return true;
    }
    auto printable = [](const std::string& word) {
        // The cast keeps bytes from 0x80 up from counting as negative where char is signed;
        // without it they would be refused as control characters.
        return !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
        });
    };
    std::string ids = text;
    std::string serial, port;
    if (text.rfind(USB_PORT_PREFIX, 0) == 0) {
        ids = UsbIdsText(DEFAULT_VENDOR_ID, DEFAULT_PRODUCT_ID);
        port = text.substr(std::strlen(USB_PORT_PREFIX));
    } else {
        size_t first = text.find(':');
        // When there is no first colon the search stops here, since npos + 1 wraps to 0 and would
        // search from the start again.
        size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        // Everything after the second colon is one piece: "1234:5678:A:B" has the serial number
        // "A:B", while "1234:5678:port=1-1.4" has the port "1-1.4" and no serial number.
        if (second != std::string::npos) {
            ids = text.substr(0, second);
            serial = text.substr(second + 1);
            if (serial.rfind(USB_PORT_PREFIX, 0) == 0) {
                port = serial.substr(std::strlen(USB_PORT_PREFIX));
                serial.clear();
                if (port.empty())
                    return false;
            } else if (!printable(serial)) {
                return false;
            }
        }
    }
    // The test on the prefix catches a bare "port=", whose port is empty and would otherwise pass
    // as no port at all.
    if (!port.empty() || text.rfind(USB_PORT_PREFIX, 0) == 0)
        if (!printable(port))
            return false;
    // Read into locals first, so bad ids leave the target untouched.
    uint32_t vendorId = 0, productId = 0;
    if (!ParseUsbIds(ids, vendorId, productId))
        return false;
    target.vendorId = vendorId;
    target.productId = productId;
    target.usbSerial = serial;
    target.usbPort = port;
    target.usbPath.clear();
    return true;
}

// Both target parsers start from this value, so nothing of a target's earlier content carries over
// into the new one.
DeviceTarget DeviceTarget::Default() {
    DeviceTarget target;
    ParseUdpTarget(DEFAULT_UDP_ADDRESS, target.udpAddress, target.udpPort);
    return target;
}

// The form ParseTargetWord() reads back, with "@" and the rate after a serial port. The index is
// checked before it is used on the table.
std::string DeviceTarget::Word() const {
    if (linkType == LINK_SERIAL && baudGiven && baudIndex >= 0 && baudIndex < SERIAL_BAUD_COUNT)
        return Name() + "@" + std::to_string(SERIAL_BAUD_RATES[baudIndex]);
    return Name();
}

std::string DeviceTarget::SerialPortPath() const {
    if (!serialPath.empty())
        return serialPath;
    char port[32];
    SerialPortName(comPortIndex, port, sizeof port);
    return port;
}

// Names the device without its rate, so one serial port at two rates has one name. Arguments() and
// the duplicate check rely on the "udp:", "serial:" and "usb:" prefixes ending in the first colon.
std::string DeviceTarget::Name() const {
    char text[96];
    switch (linkType) {
    case LINK_UDP: {
        char dotted[16];
        std::snprintf(text, sizeof text, "udp:%s:%u", FormatDottedQuad(udpAddress, dotted),
                      udpPort);
        return text;
    }
    case LINK_SERIAL:
        if (serialPath.rfind("\\\\.\\", 0) == 0) {
            // A Windows device name: \\.\COM30 is COM30; any other keeps its prefix, without
            // which it would name no port.
            std::string rest = serialPath.substr(4);
            int32_t index = 0;
            std::string path;
            // The letters are checked before ParseSerialPort() is called, because that function
            // also accepts any text starting with '/', which is no COM name.
            bool comName = rest.size() > 3 && (rest[0] | 0x20) == 'c' && (rest[1] | 0x20) == 'o' &&
                           (rest[2] | 0x20) == 'm' && ParseSerialPort(rest, index, path);
            return "serial:" + (comName ? rest : serialPath);
        }
        if (!serialPath.empty())
            return "serial:" + serialPath;
        {
            // The device COMn stands for on this system, without a device-namespace prefix
            // (\\.\COM8 is written COM8): /dev/ttyS7 here, COM8 on Windows.
            char port[32];
            SerialPortName(comPortIndex, port, sizeof port);
            const char* shown = std::strncmp(port, "\\\\.\\", 4) == 0 ? port + 4 : port;
            return std::string("serial:") + shown;
        }
    case LINK_USB:
        if (!usbPath.empty())
            return "usb:" + usbPath;
        std::string ids = "usb:" + UsbIdsText(vendorId, productId);
        // With the default ids the port alone is written, as "usb:port=1-1.4", and
        // ParseUsbDevice() fills the same ids in again. Other ids have to be written out or they
        // would be lost.
        if (!usbPort.empty())
            return vendorId == DEFAULT_VENDOR_ID && productId == DEFAULT_PRODUCT_ID
                       ? "usb:" + (USB_PORT_PREFIX + usbPort)
                       : ids + (":" + (USB_PORT_PREFIX + usbPort));
        return usbSerial.empty() ? ids : ids + (":" + usbSerial);
    }
    return "?";
}

std::vector<std::string> DeviceTarget::Arguments() const {
    std::string name = Name();
    switch (linkType) {
    case LINK_UDP:
        // "udp:" and "usb:" are both four characters long, so the rest of the name is the option's
        // value.
        return {"--udp", name.substr(4)};
    case LINK_SERIAL:
        // The index counts from 0 and COM names from 1: index 7 is written COM8. The rate is
        // written even when it was not given, unlike in Word().
        return {"--serial",
                serialPath.empty() ? "COM" + std::to_string(comPortIndex + 1) : serialPath,
                "--baud", std::to_string(SERIAL_BAUD_RATES[baudIndex])};
    case LINK_USB:
        return {"--usb", name.substr(4)};
    }
    return {};
}

bool ParseTargetWord(const std::string& word, DeviceTarget& target, std::string& error) {
    target = DeviceTarget::Default();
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
        parsed = ParseUsbDevice(word, target);
    }
    if (!parsed)
        error = "not a target: '" + VisibleWord(word) +
                "' (udp:ADDR[:PORT], serial:PORT[@BAUD], usb:VID:PID[:SERIAL], usb:port=PORT or "
                "usb:" + Remedies().usbPath + ")";
    return parsed;
}

} // namespace tarvel

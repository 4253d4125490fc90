#pragma once
// Targets as they are written, with one parser for every place that reads them: the command
// line's link options (--udp ADDR[:PORT], --serial PORT [--baud N], --usb [VID:PID[:SERIAL] |
// port=PORT | /dev/hidrawN]), a targets file's lines (the same options, one target a line), a
// station's slots, and the one-word form that the library and the canonical names use:
// udp:ADDR[:PORT], serial:PORT[@BAUD], usb:VID:PID[:SERIAL], usb:port=PORT
// (usb:VID:PID:port=PORT), usb:/dev/hidrawN or /dev/hidrawN.

#include "core/engine/operations.h"
#include "core/transport/link_type.h"
#include "core/transport/usb_ids.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

// One device to talk to, written as on the command line: --udp ADDR[:PORT], --serial PORT
// [--baud N] or --usb [VID:PID[:SERIAL] | /dev/hidrawN].
struct DeviceTarget {
    LinkType linkType = LINK_UDP;
    uint32_t udpAddress = 0; // network byte order
    uint16_t udpPort = DEFAULT_UDP_PORT;
    int32_t comPortIndex = DEFAULT_COM_PORT_INDEX;
    std::string serialPath; // a device path given in place of a COM name
    int32_t baudIndex = DEFAULT_BAUD_INDEX;
    bool baudGiven = false;
    uint32_t vendorId = DEFAULT_VENDOR_ID;
    uint32_t productId = DEFAULT_PRODUCT_ID;
    std::string usbSerial; // --usb VID:PID:SERIAL: the device with this serial number
    std::string usbPath;   // --usb /dev/hidrawN: exactly this device node
    std::string usbPort;   // --usb port=1-1.4: the device with the ids plugged into this port
    std::string origin;    // "FILE:LINE" for a target read from a targets file; "" otherwise

    // The default link: UDP to 192.168.1.11:6234.
    static DeviceTarget Default();
    // Canonical name: udp:127.0.0.1:5001, serial:/dev/ttyUSB0 (COM1 is serial:/dev/ttyS0),
    // usb:04D8:003C, usb:04D8:003C:SERIAL, usb:/dev/hidraw3, usb:port=1-1.4 (with other ids than
    // the default: usb:1234:5678:port=1-1.4).
    std::string Name() const;
    // A serial target's device as this system opens it: the path given, or the device COMn
    // stands for here (/dev/ttyS6, \\.\COM7).
    std::string SerialPortPath() const;
    // The one word that opens this target again: its name, with @BAUD for a serial rate given.
    std::string Word() const;
    // The options that name this target on a command line.
    std::vector<std::string> Arguments() const;
};

// Parses "A.B.C.D" or "A.B.C.D:PORT" (port 1..65535), or localhost. address in network byte
// order. Names are not looked up.
bool ParseUdpTarget(const std::string& text, uint32_t& address, uint16_t& port);
// The highest COM port number the command line takes.
constexpr int HIGHEST_COM_PORT = 256;
// "COMn" or "\\.\COMn" in any case, n from 1 to 256 (index n - 1 up to COM25, the link's table;
// past it, path is the system's device name for the port), or a device path beginning with '/'
// (or another "\\.\" name).
bool ParseSerialPort(const std::string& text, int32_t& index, std::string& path);
// One of the serial link's rates, SERIAL_BAUD_RATES (index 0..4).
bool ParseBaudRate(const std::string& text, int32_t& index);
// A --usb value into target: "VID:PID", "VID:PID:SERIAL" (the serial number as the device
// reports it, non-empty), "port=PORT" or "VID:PID:port=PORT" (the device with the ids plugged
// into that USB port, as 'list' names it) or a device node path beginning with "/dev/".
bool ParseUsbDevice(const std::string& text, DeviceTarget& target);
// A HID device node (/dev/hidraw3) or a Windows device interface path (\\?\hid#...).
bool IsUsbDevicePath(const std::string& text);

// "9600, 19200, 38400, 57600 or 115200": the rates a serial link takes.
std::string BaudRateList();

// The link options a target is written with.
constexpr const char* TARGET_OPTIONS[] = {"--udp", "--serial", "--baud", "--usb"};
// Why value is no good for the link option (--udp, --serial, --baud or --usb): "bad UDP
// address (expected A.B.C.D[:PORT] or localhost[:PORT]) 'VALUE'"; "" when it is good.
std::string TargetValueError(const std::string& option, const std::string& value);
// What "--usb" takes as its value when the next word is not one: a word with a ':', a device
// path or port=PORT is one; anything else (the command, a file, another option) is not.
bool IsUsbValue(const std::string& word);

// One line of a targets file, split into words: one target, written with the link options
// (--udp, --serial with its own --baud, or --usb; "--opt VALUE" or "--opt=VALUE"). False with
// one line in error: an unknown option (with the nearest known one), a word that is no option,
// a bad value, a missing value, two targets, or --baud without --serial.
bool ParseTargetLine(const std::vector<std::string>& words, DeviceTarget& target,
                     std::string& error);

// A target in one word (udp:..., serial:..., usb:..., /dev/hidrawN); false with one line in
// error for a word that names no target.
bool ParseTargetWord(const std::string& word, DeviceTarget& target, std::string& error);

} // namespace tarvel

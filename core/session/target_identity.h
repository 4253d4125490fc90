#pragma once
// The device a target stands for on this host, so that one device named two ways is told from
// two devices: a serial port as the system names it (SerialPortIdentity: a /dev/serial/by-id/
// name and its /dev/ttyUSB0 are one port, as COM3 and \\.\COM3 are); a USB device by the node it
// selects (VID:PID:SERIAL, its /dev/hidrawN and a bare VID:PID that picks the same first
// device); UDP by address and port.

#include "core/session/target_word.h"
#include "core/transport/hid_api.h"

#include <string>
#include <vector>

namespace tarvel {

class CTargetIdentities {
public:
    // hid: where USB devices are looked up (enumerated once, when a USB target first asks).
    explicit CTargetIdentities(CHidApi& hid) : m_hid(hid) {}

    // "serial:/dev/ttyUSB0", "usb:/dev/hidraw3", "udp:127.0.0.1:5001". A USB target that
    // selects no attached device is known by its name.
    std::string Of(const DeviceTarget& target);

    // False when two targets are one device; error then names both as they were written (with
    // FILE:LINE for a targets file line) and the device.
    bool FindDuplicate(const std::vector<DeviceTarget>& targets, std::string& error);

private:
    CHidApi& m_hid;
    bool m_enumerated = false;
    std::vector<HidDeviceEntry> m_devices;
};

} // namespace tarvel

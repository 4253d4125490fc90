#pragma once
// tarvel-flash list: the bootloader's USB HID devices and the serial ports attached, found
// through the HID layer's enumeration and the device catalog. Nothing is opened.

#include "core/transport/device_catalog.h"
#include "core/transport/hid_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct ListedHidDevice {
    HidDeviceEntry entry;
    std::string usbPath; // e.g. 1-1.4, or ""
    std::string target;  // the --usb value that picks exactly this device
    std::string byPort;  // the --usb value that picks the device in its USB port, or ""
};

struct DeviceListing {
    bool allHid = false; // every HID device, not only those with the ids
    uint16_t vendorId = 0, productId = 0;
    std::vector<ListedHidDevice> hid;
    std::vector<SerialPortEntry> serial;
    std::vector<std::string> notes; // what could not be listed, and why
};

// Lists the HID devices (those with vendorId:productId unless all) and the serial ports.
void CollectDevices(CHidApi& hid, CDeviceCatalog& catalog, bool all, uint16_t vendorId,
                    uint16_t productId, DeviceListing& listing);
} // namespace tarvel

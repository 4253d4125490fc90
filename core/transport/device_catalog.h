#pragma once
// What the system knows about the devices attached: serial ports that exist as hardware, and
// where on the USB bus a device node sits. udev_catalog.cpp asks libudev, win32_catalog.cpp asks
// SetupAPI; tests supply a fake.
// Nothing here opens a device.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct SerialPortEntry {
    std::string node; // e.g. /dev/ttyUSB0, COM3
    std::string byId; // its stable /dev/serial/by-id name, or ""
    // Where the port sits on a USB device: its ids, descriptor strings and bus path
    // (e.g. 1-1.4). haveUsb is false for on-board UARTs.
    bool haveUsb = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
    std::string usbPath;
    std::string driver;      // the kernel driver, e.g. ftdi_sio, cdc_acm, serial8250
    std::string description; // the system's name for it (Windows' friendly name), or ""
};

class CDeviceCatalog {
public:
    virtual ~CDeviceCatalog() = default;
    // Why the catalog cannot be read here, or nullptr.
    virtual const char* Unavailable() = 0;
    // Serial ports backed by hardware, sorted by node. Legacy serial nodes with no UART behind
    // them are left out.
    virtual void SerialPorts(std::vector<SerialPortEntry>& ports) = 0;
    // The USB bus path (e.g. 1-1.4) of the device behind a device node such as /dev/hidraw3,
    // or "" when it is not on USB or not known.
    virtual std::string UsbPathOf(const std::string& node) = 0;
};

// The running system's catalog (libudev's or SetupAPI's view).
CDeviceCatalog& SystemDeviceCatalog();

} // namespace tarvel

#pragma once
// The HID calls CHidLink makes, behind an interface: hidapi_backend.cpp loads hidapi's hidraw
// library at run time; tests supply a fake device.
//
// Timeouts are in milliseconds. Reports are passed with their report ID first (0x00 for
// devices without numbered reports), as hidapi takes them for writing.

#include "core/transport/device_listener.h"
#include "core/transport/open_error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

struct HidDeviceEntry {
    std::string path; // the hidraw node, e.g. /dev/hidraw3
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The USB descriptor strings in UTF-8; empty where the device has none.
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
};

class CHidApi {
public:
    virtual ~CHidApi() = default;
    // Why HID devices cannot be used here, or nullptr when they can.
    virtual const char* Unavailable() = 0;
    // The present HID devices, in enumeration order.
    virtual void Enumerate(std::vector<HidDeviceEntry>& devices) = 0;
    // An open device, or nullptr.
    virtual void* Open(const char* path) = 0;
    // Why path did not open just now, as this system tells it (kind and message).
    virtual LinkOpenError WhyNotOpened(const char* path) {
        return {OpenFailure::Other, path, "", ""};
    }
    // Writes one output report; bytes written, or -1.
    virtual int Write(void* device, const uint8_t* report, size_t length) = 0;
    // Reads one input report's payload (no report ID) within timeoutMs; bytes read, 0 on
    // time-out, -1 on error.
    virtual int Read(void* device, uint8_t* payload, size_t length, int timeoutMs) = 0;
    virtual void Close(void* device) = 0;
};

// The system's HID layer: hidapi's hidraw library, loaded on first use (hidapi_backend.cpp).
CHidApi& SystemHidApi();

// Watches HID interfaces arriving and leaving. Start and Stop run on the window's thread; the
// callback runs on the monitor's own thread.
class CDeviceMonitor {
public:
    virtual ~CDeviceMonitor() = default;
    using Callback = void (*)(void* context, DeviceChange change, const char* path);
    // False when notices cannot be had here; the link works without them.
    virtual bool Start(Callback callback, void* context) = 0;
    virtual void Stop() = 0;
};

// libudev's monitor of the hidraw subsystem: arrivals and removals, with the device node as the
// path. Waits are bounded to 100 ms, so Stop returns within about that.
CDeviceMonitor& SystemDeviceMonitor();
// A monitor of the caller's own beside the system's (which follows one link at a time);
// nullptr where the system gives no notices.
std::unique_ptr<CDeviceMonitor> NewDeviceMonitor();
// A monitor that never gives notices, for links that have no window to tell.
CDeviceMonitor& NoDeviceMonitor();

} // namespace tarvel

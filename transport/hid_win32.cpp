// The HID layer, device monitor and device catalog on Windows, as far as they go in this build:
// not yet. USB HID reports as unavailable with its reason (the other links work, as on a Linux
// machine without hidapi), the monitor gives no notices, and the catalog lists nothing.

#include "transport/device_catalog.h"
#include "transport/hid_api.h"

namespace tarvel {

namespace {

constexpr const char* NOT_YET = "the Windows HID layer is not part of this build yet";

class CUnavailableHidApi final : public CHidApi {
public:
    const char* Unavailable() override { return NOT_YET; }
    void Enumerate(std::vector<HidDeviceEntry>& devices) override { devices.clear(); }
    void* Open(const char*) override { return nullptr; }
    int Write(void*, const uint8_t*, size_t) override { return -1; }
    int Read(void*, uint8_t*, size_t, int) override { return -1; }
    void Close(void*) override {}
};

class CNoDeviceMonitor final : public CDeviceMonitor {
public:
    bool Start(Callback, void*) override { return false; }
    void Stop() override {}
};

class CEmptyCatalog final : public CDeviceCatalog {
public:
    const char* Unavailable() override { return NOT_YET; }
    void SerialPorts(std::vector<SerialPortEntry>& ports) override { ports.clear(); }
    std::string UsbPathOf(const std::string&) override { return {}; }
};

CUnavailableHidApi g_hid;
CNoDeviceMonitor g_monitor;
CEmptyCatalog g_catalog;

} // namespace

CHidApi& SystemHidApi() {
    return g_hid;
}

CDeviceMonitor& SystemDeviceMonitor() {
    return g_monitor;
}

CDeviceCatalog& SystemDeviceCatalog() {
    return g_catalog;
}

} // namespace tarvel

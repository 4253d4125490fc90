#pragma once
// CHidLink: bootloader frames over USB HID, 64 bytes of payload per report each way.
//
// The device is the first present HID device with the vendor and product id (and the serial
// number, where one is selected), or the one device node selected by path. A block is sent
// as 65-byte output reports (report ID 0, 64 bytes, the last one filled with 0xFF); a read takes
// one input report within 100 ms and delivers its 64 bytes, or 0. Writes are bounded by the
// kernel's USB transfer time-out. While open, the link watches HID devices arriving and leaving
// and tells its device listener (a window, which asks MatchesDevicePath whether its device went).
//
// Thread safety: Open and Close run on the window's thread while no worker runs; Write and Read
// on the worker, one after the other; MatchesDevicePath on the window's thread at any time.

#include "core/transport/device_catalog.h"
#include "core/transport/device_listener.h"
#include "core/transport/hid_api.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace tarvel {

constexpr uint32_t HID_READ_TIMEOUT_MS = 100;
constexpr size_t HID_REPORT_SIZE = 65; // report ID + 64 bytes

// A present device a selection matches: its node, USB serial number and port (as the catalog
// names ports; "" where it cannot tell).
struct HidMatch {
    std::string path, serialNumber, port;
};
constexpr size_t HID_PAYLOAD_SIZE = 64;

class CHidLink {
public:
    CHidLink() = default;
    CHidLink(const CHidLink&) = delete;
    CHidLink& operator=(const CHidLink&) = delete;
    ~CHidLink() { Close(); }

    // Replaces the HID layer, the device monitor and the catalog that tells where a device is
    // plugged in (nullptr: the system's); only while closed.
    void SetBackend(CHidApi* api, CDeviceMonitor* monitor, CDeviceCatalog* catalog = nullptr) {
        m_api = api ? api : &SystemHidApi();
        m_monitor = monitor ? monitor : &SystemDeviceMonitor();
        m_catalog = catalog ? catalog : &SystemDeviceCatalog();
    }

    // Replaces the device monitor alone; only while closed.
    void SetMonitor(CDeviceMonitor* monitor) {
        m_monitor = monitor ? monitor : &SystemDeviceMonitor();
    }

    // Narrows Open to the device with this USB serial number, to the device with the ids that
    // is plugged into this USB port (as the catalog names ports: 1-1.4), or to this hidraw node
    // (the ids are then not compared). Empty strings select by ids alone; only while closed.
    void SelectDevice(const std::string& serialNumber, const std::string& path,
                      const std::string& port = {}) {
        m_selectSerial = serialNumber;
        m_selectPath = path;
        m_selectPort = port;
    }
    // True when a device that Open would pick is present now; opens nothing.
    bool DevicePresent(uint32_t vendorId, uint32_t productId);
    // Every present device the selection matches, in enumeration order; opens nothing.
    std::vector<HidMatch> Matching(uint32_t vendorId, uint32_t productId);
    // The path and USB serial number of the device the last Open matched; kept after Close.
    const std::string& DevicePath() const { return m_devicePath; }
    const std::string& DeviceSerialNumber() const { return m_deviceSerial; }
    // The node of a matching device that did not open at the last Open, or "".
    const std::string& RefusedPath() const { return m_refusedPath; }
    // Why the last Open found nothing to open (kind None when it opened).
    const LinkOpenError& OpenError() const { return m_openError; }

    // 1 when a device with the ids is open; 0 with why in OpenError().
    int Open(uint32_t vendorId, uint32_t productId, CDeviceListener* listener);
    bool IsOpen() const { return m_deviceOpen != 0; }
    void Close();
    // Result of the last report write: nonzero on success; 0 when closed or nothing to write.
    long Write(const uint8_t* data, int32_t length);
    // 64 (a report's payload in buffer[0..63]) or 0. buffer must hold 64 bytes.
    uint16_t Read(uint8_t* buffer, uint16_t size);
    // True when path names the last matched device, letters compared without case.
    bool MatchesDevicePath(const char* path) const;

    // A device notice from the monitor: passed on to the listener.
    void NotifyDeviceChange(DeviceChange change, const char* path);

private:
    static void OnMonitorEvent(void* context, DeviceChange change, const char* path);
    // The entry is the device Open looks for: the selected node, or the ids (and serial number).
    bool Selects(const HidDeviceEntry& entry, uint32_t vendorId, uint32_t productId) const;

    CHidApi* m_api = &SystemHidApi();
    CDeviceMonitor* m_monitor = &SystemDeviceMonitor();
    CDeviceCatalog* m_catalog = &SystemDeviceCatalog();
    void* m_device = nullptr;
    int m_deviceOpen = 0;
    bool m_monitoring = false;
    std::mutex m_devicesMutex;
    CDeviceListener* m_devices = nullptr;
    std::string m_selectSerial;
    std::string m_selectPath;
    std::string m_selectPort;
    std::string m_refusedPath;
    LinkOpenError m_openError;
    std::string m_deviceSerial;
    std::string m_devicePath;
};

} // namespace tarvel

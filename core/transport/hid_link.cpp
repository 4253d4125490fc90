#include "core/transport/hid_link.h"

#include "core/system/format_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tarvel {

int CHidLink::Open(uint32_t vendorId, uint32_t productId, CDeviceListener* listener) {
    Close();
    m_deviceOpen = 0;
    m_refusedPath.clear();
    m_openError = {};
    if (const char* why = m_api->Unavailable()) {
        std::string text = std::string("USB HID devices cannot be used: ") + why;
        m_openError = {OpenFailure::Unavailable, "", why, text, "", true};
        return 0;
    }
    std::vector<HidDeviceEntry> devices;
    m_api->Enumerate(devices);
    for (const HidDeviceEntry& entry : devices) {
        if (!Selects(entry, vendorId, productId))
            continue;
        // A device that does not open is not a match; the search goes on.
        void* device = m_api->Open(entry.path.c_str());
        if (!device) {
            m_refusedPath = entry.path;
            m_openError = m_api->WhyNotOpened(entry.path.c_str());
            continue;
        }
        m_device = device;
        m_deviceOpen = 1;
        m_openError = {};
        m_devicePath = entry.path;
        m_deviceSerial = entry.serialNumber;
        {
            std::lock_guard lock(m_devicesMutex);
            m_devices = listener;
        }
        m_monitoring = m_monitor->Start(&CHidLink::OnMonitorEvent, this);
        return 1;
    }
    std::string text =
        FormatMessageText("USB Device with VID= 0x%1!X! and PID= 0x%2!X! is not found",
                          {static_cast<int64_t>(vendorId), static_cast<int64_t>(productId)});
    if (m_refusedPath.empty())
        m_openError = {OpenFailure::NotFound, "", "", text};
    m_openError.shown = text;
    m_openError.shownAsError = true;
    return 0;
}

bool CHidLink::Selects(const HidDeviceEntry& entry, uint32_t vendorId, uint32_t productId) const {
    // A chosen path decides alone; the ids, serial number and port are then ignored.
    if (!m_selectPath.empty())
        return entry.path == m_selectPath;
    // The catalog is asked last, and only when a port is chosen and the rest matches. Its "" for
    // an unknown place never equals a chosen port.
    return entry.vendorId == vendorId && entry.productId == productId &&
           (m_selectSerial.empty() || entry.serialNumber == m_selectSerial) &&
           (m_selectPort.empty() || m_catalog->UsbPathOf(entry.path) == m_selectPort);
}

// Devices are listed but not opened, so one that would refuse to open still counts as present. The
// selection is the same as in Open.
bool CHidLink::DevicePresent(uint32_t vendorId, uint32_t productId) {
    if (m_api->Unavailable())
        return false;
    std::vector<HidDeviceEntry> devices;
    m_api->Enumerate(devices);
    return std::any_of(devices.begin(), devices.end(), [&](const HidDeviceEntry& entry) {
        return Selects(entry, vendorId, productId);
    });
}

std::vector<HidMatch> CHidLink::Matching(uint32_t vendorId, uint32_t productId) {
    std::vector<HidMatch> found;
    if (m_api->Unavailable())
        return found;
    std::vector<HidDeviceEntry> devices;
    m_api->Enumerate(devices);
    for (const HidDeviceEntry& entry : devices)
        if (Selects(entry, vendorId, productId))
            found.push_back({entry.path, entry.serialNumber, m_catalog->UsbPathOf(entry.path)});
    return found;
}

namespace {

class CSilentMonitor final : public CDeviceMonitor {
public:
    // False keeps m_monitoring unset in the link, which therefore never calls Stop on this
    // monitor.
    bool Start(Callback, void*) override { return false; }
    void Stop() override {}
};

} // namespace

CDeviceMonitor& NoDeviceMonitor() {
    static CSilentMonitor monitor;
    return monitor;
}

void CHidLink::Close() {
    // The monitor is stopped before the mutex is taken: a notice in progress needs that mutex, and
    // waiting for its thread while holding it could block both. The flags and null checks let
    // Close run again without effect.
    if (m_monitoring) {
        m_monitor->Stop();
        m_monitoring = false;
    }
    {
        std::lock_guard lock(m_devicesMutex);
        m_devices = nullptr;
    }
    if (m_device) {
        m_api->Close(m_device);
        m_device = nullptr;
    }
    m_deviceOpen = 0;
}

long CHidLink::Write(const uint8_t* data, int32_t length) {
    if (!m_deviceOpen || !m_device || length <= 0)
        return 0;
    uint8_t report[HID_REPORT_SIZE];
    // Rounds up: HID_PAYLOAD_SIZE bytes make one report, one byte more makes two. Subtracting
    // first also keeps a large length from overflowing.
    int32_t reports = (length - 1) / static_cast<int32_t>(HID_PAYLOAD_SIZE) + 1;
    int result = -1;
    for (int32_t r = 0; r < reports; ++r) {
        // The report is refilled each round, so the unused end of a short last one holds 0xFF and
        // not bytes of the report before.
        std::memset(report, 0xFF, sizeof report);
        report[0] = 0x00;
        int32_t offset = r * static_cast<int32_t>(HID_PAYLOAD_SIZE);
        int32_t count = std::min<int32_t>(HID_PAYLOAD_SIZE, length - offset);
        std::memcpy(report + 1, data + offset, static_cast<size_t>(count));
        result = m_api->Write(m_device, report, sizeof report);
    }
    return result > 0 ? 1 : 0;
}

uint16_t CHidLink::Read(uint8_t* buffer, uint16_t) {
    if (!m_deviceOpen || !m_device)
        return 0;
    uint8_t payload[HID_PAYLOAD_SIZE];
    int got = m_api->Read(m_device, payload, sizeof payload, HID_READ_TIMEOUT_MS);
    // A time-out and an error both give 0, so the caller cannot tell them apart here.
    if (got <= 0)
        return 0;
    // A short report is delivered as a full one, zero-filled.
    std::memset(payload + got, 0, sizeof payload - static_cast<size_t>(got));
    // A full payload is copied whatever count was asked for, so buffer must have room for
    // HID_PAYLOAD_SIZE bytes.
    std::memcpy(buffer, payload, sizeof payload);
    return HID_PAYLOAD_SIZE;
}

// Compares without regard to case. Close leaves m_devicePath alone, so a removal notice can still
// be matched after the link is closed.
bool CHidLink::MatchesDevicePath(const char* path) const {
    if (!path)
        return false;
    size_t length = std::strlen(path);
    if (length != m_devicePath.size())
        return false;
    for (size_t k = 0; k < length; ++k)
        if (std::tolower(static_cast<unsigned char>(path[k])) !=
            std::tolower(static_cast<unsigned char>(m_devicePath[k])))
            return false;
    return true;
}

void CHidLink::NotifyDeviceChange(DeviceChange change, const char* path) {
    std::lock_guard lock(m_devicesMutex);
    if (m_devices)
        m_devices->DeviceChanged(change, path ? path : "");
}

void CHidLink::OnMonitorEvent(void* context, DeviceChange change, const char* path) {
    static_cast<CHidLink*>(context)->NotifyDeviceChange(change, path);
}

} // namespace tarvel

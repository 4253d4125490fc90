#pragma once
// Stand-ins that keep tests away from real serial ports and HID devices.

#include "core/transport/hid_api.h"
#include "sim/sim_device.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel {

// A serial device path that never exists: tests point the serial link's table here.
constexpr const char* NO_SUCH_SERIAL_PORT = "/nonexistent/tarvel-test-tty";

// A HID device as enumeration reports it.
inline HidDeviceEntry HidEntry(const char* path, uint16_t vendorId, uint16_t productId,
                               const char* serialNumber = "") {
    return {path, vendorId, productId, serialNumber, "Tarvel", "Bootloader"};
}

// A HID layer with scripted devices. Each open device may carry a simulated bootloader: output
// reports go into it and its answers come back as 64-byte input reports.
class CFakeHidApi final : public CHidApi {
public:
    struct Device {
        HidDeviceEntry entry;
        bool opens = true;
        CSimDevice* bootloader = nullptr;
    };
    std::vector<Device> devices;
    const char* unavailable = nullptr;
    std::vector<std::vector<uint8_t>> written; // every report, with its report ID
    std::atomic<bool> gone{false};             // unplugged: reads and writes of open devices fail
    std::vector<std::string> opened;
    int closed = 0;

    const char* Unavailable() override { return unavailable; }
    void Enumerate(std::vector<HidDeviceEntry>& out) override {
        out.clear();
        for (const Device& d : devices)
            out.push_back(d.entry);
    }
    void* Open(const char* path) override {
        for (Device& d : devices)
            if (d.entry.path == path && d.opens) {
                opened.push_back(path);
                return &d;
            }
        return nullptr;
    }
    int Write(void* device, const uint8_t* report, size_t length) override {
        if (gone.load())
            return -1;
        std::lock_guard lock(m_mutex);
        written.emplace_back(report, report + length);
        auto* d = static_cast<Device*>(device);
        if (d->bootloader) {
            CSink sink(*this);
            d->bootloader->Receive(report + 1, length - 1, sink);
        }
        return static_cast<int>(length);
    }
    int Read(void*, uint8_t* payload, size_t length, int) override {
        if (gone.load())
            return -1;
        std::lock_guard lock(m_mutex);
        if (m_input.empty())
            return 0;
        std::vector<uint8_t> report = std::move(m_input.front());
        m_input.pop_front();
        size_t n = std::min(length, report.size());
        std::memcpy(payload, report.data(), n);
        return static_cast<int>(n);
    }
    void Close(void*) override { ++closed; }
    // Pulled out: reads and writes fail, and reports not yet read are lost with the device.
    void Unplug() {
        std::lock_guard lock(m_mutex);
        gone = true;
        m_input.clear();
    }
    // Queues an input report's payload.
    void Input(std::vector<uint8_t> payload) {
        std::lock_guard lock(m_mutex);
        m_input.push_back(std::move(payload));
    }

private:
    // Answers go out as input reports of 64 bytes, the last one padded.
    struct CSink final : CSimDevice::CAnswerSink {
        explicit CSink(CFakeHidApi& api) : m_api(api) {}
        void Answer(const uint8_t* frame, size_t length, uint32_t) override {
            for (size_t at = 0; at < length; at += 64) {
                std::vector<uint8_t> report(64, 0x00);
                std::memcpy(report.data(), frame + at, std::min<size_t>(64, length - at));
                m_api.m_input.push_back(std::move(report));
            }
        }
        CFakeHidApi& m_api;
    };
    std::mutex m_mutex;
    std::deque<std::vector<uint8_t>> m_input;
};

// A device monitor that the test drives by hand.
class CFakeDeviceMonitor final : public CDeviceMonitor {
public:
    bool Start(Callback callback, void* context) override {
        m_callback = callback;
        m_context = context;
        ++starts;
        return true;
    }
    void Stop() override {
        m_callback = nullptr;
        ++stops;
    }
    bool Running() const { return m_callback != nullptr; }
    void Raise(DeviceChange change, const char* path) {
        if (m_callback)
            m_callback(m_context, change, path);
    }
    int starts = 0;
    int stops = 0;

private:
    Callback m_callback = nullptr;
    void* m_context = nullptr;
};

} // namespace tarvel

// Device notices for HID interfaces from libudev's monitor, on a thread of the monitor's own.

#include "core/transport/hid_api.h"

#include <libudev.h>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <thread>

namespace tarvel {

namespace {

// Bounds how long Watch sleeps before it looks at m_stop again, and so how long an idle monitor
// delays Stop.
constexpr int MONITOR_WAIT_MS = 100;

class CUdevHidMonitor final : public CDeviceMonitor {
public:
    ~CUdevHidMonitor() override { Stop(); }

    bool Start(Callback callback, void* context) override {
        Stop();
        m_udev = udev_new();
        if (!m_udev)
            return false;
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (!m_monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(m_monitor) < 0) {
            Release();
            return false;
        }
        // Stop, called above, left the flag set, so it must be cleared before the thread starts or
        // Watch would return at once.
        m_stop.store(false);
        m_thread = std::thread([this, callback, context] { Watch(callback, context); });
        return true;
    }

    // Can be called repeatedly, and before any Start. It must not run inside the callback, which
    // is on the very thread joined here.
    void Stop() override {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        Release();
    }

private:
    void Watch(Callback callback, void* context) {
        int fd = udev_monitor_get_fd(m_monitor);
        while (!m_stop.load()) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, MONITOR_WAIT_MS) <= 0)
                continue;
            udev_device* device = udev_monitor_receive_device(m_monitor);
            if (!device)
                continue;
            const char* action = udev_device_get_action(device);
            const char* node = udev_device_get_devnode(device);
            if (action && node) {
                if (!std::strcmp(action, "add"))
                    callback(context, DeviceChange::Arrived, node);
                else if (!std::strcmp(action, "remove"))
                    callback(context, DeviceChange::Removed, node);
            }
            udev_device_unref(device);
        }
    }

    void Release() {
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        if (m_udev)
            udev_unref(m_udev);
        m_monitor = nullptr;
        m_udev = nullptr;
    }

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

CDeviceMonitor& SystemDeviceMonitor() {
    static CUdevHidMonitor monitor;
    return monitor;
}

std::unique_ptr<CDeviceMonitor> NewDeviceMonitor() {
    return std::make_unique<CUdevHidMonitor>();
}

} // namespace tarvel

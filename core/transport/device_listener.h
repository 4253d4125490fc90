#pragma once
// Told of USB HID devices arriving and leaving while a link is open, by the link's device
// monitor: what happened and the device's path. Called on the monitor's thread; must not wait
// for the receiver (a window queues a notice of its own, in its own system's codes).

#include <cstdint>
#include <string>

namespace tarvel {

enum class DeviceChange { Arrived, Removed };

class CDeviceListener {
public:
    virtual ~CDeviceListener() = default;
    virtual void DeviceChanged(DeviceChange change, const std::string& path) = 0;
};

} // namespace tarvel

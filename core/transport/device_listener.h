#pragma once
// Told of USB HID devices arriving and leaving while a link is open, by the link's device
// monitor: the event (DEVICE_ARRIVAL, DEVICE_REMOVE_COMPLETE), the kind of device
// (DEVICE_TYPE_INTERFACE) and its path. Called on the monitor's thread; must not wait for the
// receiver (a window queues a notice of its own).

#include <cstdint>
#include <string>

namespace tarvel {

class CDeviceListener {
public:
    virtual ~CDeviceListener() = default;
    virtual void DeviceChanged(uint32_t event, uint32_t deviceType, const std::string& path) = 0;
};

} // namespace tarvel

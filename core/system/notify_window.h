#pragma once
// The window that receives the engine's posted notifications.
//
// Post is called from the engine's worker thread, PostDeviceChange from the USB link's device
// monitor; neither may wait for the receiver: the window queues a Qt event, the command line
// pushes onto its own queue.

#include <cstdint>
#include <string>

namespace tarvel {

// The first window message free for a program's own use (the value of Windows' WM_USER).
constexpr uint32_t USER_MESSAGE_BASE = 0x0400;

class CNotifyWindow {
public:
    virtual ~CNotifyWindow() = default;
    virtual void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // A device arrived or left (event 0x8000 arrival, 0x8004 removal); the path is copied.
    // The default ignores it.
    virtual void PostDeviceChange(uint32_t event, uint32_t deviceType, const std::string& path) {
        (void)event;
        (void)deviceType;
        (void)path;
    }
};

} // namespace tarvel

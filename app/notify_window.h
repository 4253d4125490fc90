#pragma once
// The window's notices: the engine's outcomes and the USB link's device changes reach the
// window as messages it posts to itself (a queued Qt event, a posted Win32 message), which its
// thread then hands to the controller. The controller turns the core's listeners into them.
//
// Post and PostDeviceChange are called from the engine's worker and the device monitor; neither
// may wait for the receiver.

#include "core/engine/request_listener.h"
#include "core/transport/device_listener.h"

#include <cstdint>
#include <string>

namespace tarvel {

// The first window message free for a program's own use (the value of Windows' WM_USER).
constexpr uint32_t USER_MESSAGE_BASE = 0x0400;
// The device answered. wParam: the code the device echoed. lParam: a copy of the first
// RESPONSE_DATA_BYTES bytes of the answer after that code, byte i in bits 8i..8i+7; read them
// with ResponseByte.
constexpr uint32_t WM_LINK_RESPONSE = USER_MESSAGE_BASE + 1;
// A request went unanswered. wParam: the code of the unanswered request; lParam 0.
constexpr uint32_t WM_LINK_NO_RESPONSE = USER_MESSAGE_BASE + 2;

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

#pragma once
// The window that receives the engine's posted notifications.
//
// Post is called from the engine's worker thread and must not wait for the receiver: the window
// queues a Qt event, the command line pushes onto its own queue.

#include <cstdint>

constexpr uint32_t WM_USER = 0x0400;

class CNotifyWindow {
  public:
    virtual ~CNotifyWindow() = default;
    virtual void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

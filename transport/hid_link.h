#pragma once
// CHidLink: the bootloader over USB HID. Until the hidapi backend lands, no device is found:
// Open reports the device as not found and the link stays closed.

#include "platform/notify_window.h"

#include <cstdint>

class CHidLink {
  public:
    CHidLink() = default;
    CHidLink(const CHidLink&) = delete;
    CHidLink& operator=(const CHidLink&) = delete;
    ~CHidLink() { Close(); }

    int Open(uint32_t vendorId, uint32_t productId, CNotifyWindow* window);
    bool IsOpen() const { return m_open; }
    void Close() { m_open = false; }
    long Write(const uint8_t* data, uint16_t length);
    uint16_t Read(uint8_t* buffer, uint16_t size);
    // True when path names the open device.
    bool MatchesDevicePath(const char* path) const;

  private:
    bool m_open = false;
};

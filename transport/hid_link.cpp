/*
 * Reports every USB open as failed: Open puts both ids in hex into a message box and returns 0,
 * while Write and Read return 0 without touching the caller's buffer.
 */
#include "transport/hid_link.h"

#include "platform/format_message.h"
#include "platform/message_box.h"

int CHidLink::Open(uint32_t vendorId, uint32_t productId, CNotifyWindow*) {
    m_open = false;
    std::string text =
        FormatMessageText("USB Device with VID= 0x%1!X! and PID= 0x%2!X! is not found",
                          {static_cast<int64_t>(vendorId), static_cast<int64_t>(productId)});
    ShowMessageBox(text.c_str(), nullptr, MB_ICONERROR);
    return 0;
}

long CHidLink::Write(const uint8_t*, uint16_t) {
    return 0;
}

uint16_t CHidLink::Read(uint8_t*, uint16_t) {
    return 0;
}

bool CHidLink::MatchesDevicePath(const char*) const {
    return false;
}

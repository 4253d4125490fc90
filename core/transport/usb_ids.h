#pragma once
// A USB device's vendor and product ids as the command line, the device list and the simulator
// write them: "04D8:003C", four hexadecimal digits each.

#include <cstdint>
#include <string>

namespace tarvel {

// "VID:PID" in hexadecimal, each one to four digits, with or without 0x, in either case.
bool ParseUsbIds(const std::string& text, uint32_t& vendorId, uint32_t& productId);
// "04D8:003C": upper case, four digits each.
std::string UsbIdsText(uint32_t vendorId, uint32_t productId);

} // namespace tarvel

/*
 * Turns a colon-separated pair of hexadecimal ids into two numbers and back; what UsbIdsText
 * writes, ParseUsbIds reads.
 */
#include "core/transport/usb_ids.h"

#include <cstdio>
#include <cstdlib>

namespace tarvel {

bool ParseUsbIds(const std::string& text, uint32_t& vendorId, uint32_t& productId) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    auto parse = [](std::string part, uint32_t& value) {
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
            part = part.substr(2);
        // A second colon ends up in the product part and is refused here, as is a bare "0x", whose
        // prefix is cut only when something follows. vendorId may already be set when the product
        // part fails.
        if (part.empty() || part.size() > 4 ||
            part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        value = static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 16));
        return true;
    };
    return parse(text.substr(0, colon), vendorId) && parse(text.substr(colon + 1), productId);
}

std::string UsbIdsText(uint32_t vendorId, uint32_t productId) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(vendorId & 0xFFFF),
                  static_cast<unsigned>(productId & 0xFFFF));
    return text;
}

} // namespace tarvel

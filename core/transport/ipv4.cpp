#include "core/transport/ipv4.h"

#include <cstdio>
#include <cstring>

namespace tarvel {

void Ipv4Octets(uint32_t address, uint8_t octets[4]) {
    std::memcpy(octets, &address, 4);
}

uint32_t Ipv4FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t octets[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, octets, 4);
    return address;
}

bool ParseDottedQuad(const char* text, uint32_t& address) {
    uint8_t octets[4];
    const char* p = text;
    for (int k = 0; k < 4; ++k) {
        if (k > 0 && *p++ != '.')
            return false;
        unsigned value = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
            // "0" passes, but "01" fails at its second digit.
            if (digits == 1 && value == 0)
                return false; // a leading zero
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Checked after each digit, so value never exceeds 2559 and cannot overflow on long
            // input.
            if (value > 255)
                return false;
        }
        if (digits == 0)
            return false;
        octets[k] = static_cast<uint8_t>(value);
    }
    if (*p != '\0')
        return false;
    // Reached only when the whole text is valid; on failure address keeps its old value.
    address = Ipv4FromOctets(octets[0], octets[1], octets[2], octets[3]);
    return true;
}

const char* FormatDottedQuad(uint32_t address, char* out) {
    uint8_t o[4];
    Ipv4Octets(address, o);
    std::snprintf(out, 16, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return out;
}

} // namespace tarvel

// HexToBytes against the C library's "%x" read of each pair, byte for byte.

#include "core/image/hex_source.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[LINE_BUFFER_SIZE];
    size = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, data, size);
    text[size] = '\0';
    uint8_t bytes[LINE_BUFFER_SIZE / 2];
    uint16_t count = HexToBytes(text, bytes);
    size_t expected = 0;
    for (const char* p = text; p[0] && p[1]; p += 2) {
        char pair[5] = {'0', 'x', p[0], p[1], '\0'};
        unsigned value = 0;
        // A pair that does not begin with a digit stores 0 (the library may or may not match it).
        if (!std::isxdigit(static_cast<unsigned char>(p[0])) ||
            std::sscanf(pair, "%x", &value) != 1)
            value = 0;
        if (expected >= count || bytes[expected] != static_cast<uint8_t>(value))
            std::abort();
        ++expected;
    }
    if (expected != count)
        std::abort();
    return 0;
}

// The record check: a line it passes is a record whose bytes sum to zero and whose byte count
// matches the line; a line it refuses gets a fault that describes itself. The check that keeps
// the bytes decides alike and gives the bytes HexToBytes gives.

#include "core/image/hex_check.h"
#include "core/image/hex_source.h"

#include <cstdlib>
#include <cstring>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char text[1100];
    size = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, data, size);
    text[size] = '\0';
    if (size == 0 || text[0] != ':') // the check is for record lines; others are skipped
        return 0;
    HexFault fault, keptFault;
    uint8_t kept[600];
    const bool passed = CheckRecordLine(text, size, fault);
    if (CheckRecordLine(text, size, keptFault, kept) != passed ||
        (!passed && (keptFault.kind != fault.kind || keptFault.value != fault.value ||
                     keptFault.detail != fault.detail)))
        std::abort();
    if (!passed) {
        char what[160];
        DescribeHexFault(fault, what, sizeof what);
        if (std::strlen(what) == 0 || std::strlen(what) >= sizeof what)
            std::abort();
        return 0;
    }
    // Passed: ':' then an even number of hex digits (a last CR aside: a line ending of a file
    // written on another system), byte count, type 0..5, sum zero.
    if (text[size - 1] == '\r')
        --size;
    if (size < 11 || text[0] != ':' || (size - 1) % 2 != 0)
        std::abort();
    unsigned sum = 0, bytes[600];
    size_t count = (size - 1) / 2;
    for (size_t k = 0; k < count; ++k) {
        uint8_t high = HEX_DIGITS.value[static_cast<uint8_t>(text[1 + 2 * k])];
        uint8_t low = HEX_DIGITS.value[static_cast<uint8_t>(text[2 + 2 * k])];
        if (high == NOT_HEX_DIGIT || low == NOT_HEX_DIGIT)
            std::abort();
        bytes[k] = high * 16u + low;
        sum += bytes[k];
    }
    if ((sum & 0xFF) != 0 || bytes[0] + 5u != count || bytes[3] > 5)
        std::abort();
    uint8_t converted[600];
    if (HexToBytes(text + 1, converted) < count)
        std::abort();
    for (size_t k = 0; k < count; ++k)
        if (kept[k] != bytes[k] || converted[k] != bytes[k])
            std::abort();
    return 0;
}

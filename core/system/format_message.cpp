/*
 * Builds a message text in one left-to-right pass, copying each character that starts neither a
 * percent pair nor a complete insert.
 */
#include "core/system/format_message.h"

#include <cstdio>
#include <cstring>

namespace tarvel {

std::string FormatMessageText(const char* pattern, std::initializer_list<int64_t> args) {
    std::string out;
    const char* p = pattern;
    while (*p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        // The tests stop at the first mismatch, so a pattern that ends early is not read past its
        // NUL.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[2] == '!' &&
            (p[3] == 'd' || p[3] == 'X') && p[4] == '!') {
            size_t index = static_cast<size_t>(p[1] - '1');
            // With two arguments, %3!d! is copied literally.
            if (index < args.size()) {
                int64_t value = *(args.begin() + index);
                char text[32];
                // Hex keeps the low 32 bits: -1 gives FFFFFFFF.
                if (p[3] == 'd')
                    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
                else
                    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
                out += text;
                p += 5;
                continue;
            }
        }
        out += *p++;
    }
    return out;
}

} // namespace tarvel

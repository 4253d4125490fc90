#include "cli/terminal.h"

#include <cstdio>

namespace tarvel {

namespace {

// The byte offsets at which each character begins (a UTF-8 continuation byte belongs to the
// character before it).
size_t Columns(const std::string& text) {
    size_t columns = 0;
    for (unsigned char c : text)
        columns += (c & 0xC0) != 0x80;
    return columns;
}

// The first n characters of text.
std::string Head(const std::string& text, size_t n) {
    size_t k = 0;
    for (size_t seen = 0; k < text.size(); ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80 && seen++ == n)
            break;
    }
    return text.substr(0, k);
}

// The last n characters of text.
std::string Tail(const std::string& text, size_t n) {
    size_t k = text.size();
    for (size_t seen = 0; k > 0 && seen < n;) {
        --k;
        seen += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    }
    return text.substr(k);
}

} // namespace

std::string FitWidth(const std::string& text, size_t width) {
    return Columns(text) <= width ? text : Head(text, width);
}

std::string ShortenMiddle(const std::string& text, size_t width) {
    size_t columns = Columns(text);
    if (columns <= width)
        return text;
    if (width <= 3)
        return Head(text, width);
    // Names differ most at their ends (a serial number, a port): the end keeps two thirds.
    size_t kept = width - 3;
    size_t head = kept / 3;
    return Head(text, head) + "..." + Tail(text, kept - head);
}

int DrawLiveLines(const std::vector<std::string>& lines, int drawn) {
    std::string frame;
    if (drawn > 0)
        frame += "\x1b[" + std::to_string(drawn) + "A";
    for (const std::string& line : lines)
        frame += "\r\x1b[2K" + line + "\n";
    std::fputs(frame.c_str(), stderr);
    std::fflush(stderr);
    return static_cast<int>(lines.size());
}

} // namespace tarvel

/*
 * Converts UTF-8 to wide text and system error codes to messages through the Windows API, with an
 * empty string or a numbered text when the API gives nothing.
 */
#include "platform/win32_text.h"

#include <windows.h>

namespace tarvel {

std::wstring Utf8ToWide(const char* text) {
    // The length -1 makes the count include the NUL: "abc" gives 4, and the string is cut back to
    // 3 below.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    wide.resize(wide.size() - 1); // the terminating NUL
    return wide;
}

std::string SystemErrorText(uint32_t code) {
    char text[256] = "";
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, text, sizeof text, nullptr);
    // System messages usually end in a full stop and a line break, which would spoil a sentence
    // built around them.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        text[--n] = '\0';
    return n > 0 ? std::string(text) : "system error " + std::to_string(code);
}

} // namespace tarvel

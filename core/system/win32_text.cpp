/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into UTF-8 messages, with
 * each conversion calling the system twice, first for the size and then for the text.
 */
#include "core/system/win32_text.h"

#include <windows.h>

namespace tarvel {

std::wstring Utf8ToWide(const char* text) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    // A length of -1 makes the count include the NUL, so empty text gives 1 and only a failure
    // gives 0. Both end as an empty string.
    if (n <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
    wide.resize(wide.size() - 1); // the terminating NUL
    return wide;
}

std::string WideToUtf8(const wchar_t* text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string narrow(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}

std::string SystemErrorText(uint32_t code) {
    // Asked for in UTF-16 and handed on in UTF-8, so that a localised system's words survive.
    wchar_t text[256] = L"";
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, text, sizeof text / sizeof text[0], nullptr);
    // Trims from the end, so "Access is denied.\r\n" becomes "Access is denied". A message made up
    // of these characters alone counts as none.
    while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L'.' ||
                     text[n - 1] == L' '))
        text[--n] = L'\0';
    return n > 0 ? WideToUtf8(text) : "system error " + std::to_string(code);
}

} // namespace tarvel

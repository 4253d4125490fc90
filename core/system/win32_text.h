#pragma once
// Text as the Windows backends hand it between the system and the project: UTF-8 paths as the
// wide strings Win32 takes, and the system's words for an error code. Only *_win32.cpp files
// include this.

#include <cstdint>
#include <string>

namespace tarvel {

// A UTF-8 text as UTF-16 for the wide-character calls.
std::wstring Utf8ToWide(const char* text);
// A UTF-16 text from the system as UTF-8.
std::string WideToUtf8(const wchar_t* text);
// The system's message for an error code (GetLastError, WSAGetLastError), without its final
// line break and full stop; "system error N" when it has none.
std::string SystemErrorText(uint32_t code);

} // namespace tarvel

#pragma once
// Formats texts with the inserts %1!d!, %2!d! (signed decimal) and %1!X! (upper-case hex),
// numbered from 1. "%%" gives a percent sign; any other text is copied as it stands.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tarvel {

std::string FormatMessageText(const char* pattern, std::initializer_list<int64_t> args);

} // namespace tarvel

#pragma once
// What the Windows parent and its workers agree on beyond the command line.

#include <string>
#include <vector>

namespace tarvel {

// The environment variable that carries a worker's stop event (an inherited handle's value).
constexpr const wchar_t* STOP_EVENT_VARIABLE = L"TARVEL_FLASH_STOP_EVENT";

// The command line that hands args to a worker: each argument quoted as the C runtime (and
// CommandLineToArgvW) splits it back.
std::wstring CommandLineOf(const std::vector<std::string>& args);

} // namespace tarvel

#pragma once
// What the Windows parent and its workers agree on beyond the command line.

namespace tarvel {

// The environment variable that carries a worker's stop event (an inherited handle's value).
constexpr const wchar_t* STOP_EVENT_VARIABLE = L"TARVEL_FLASH_STOP_EVENT";

} // namespace tarvel

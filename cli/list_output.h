#pragma once
// tarvel-flash list's output: a line a device for a person, or one JSON object.

#include "core/session/device_list.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tarvel {

// The listing as text: one line a device, "none" for an empty group, notes last.
void PrintDevices(const DeviceListing& listing, FILE* out);
// {"usb":[...],"serial":[...],"notes":[...]}; ids as "04D8" strings.
nlohmann::json DevicesJson(const DeviceListing& listing);

} // namespace tarvel

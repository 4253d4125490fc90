/*
 * Unpacks the answer value that CLoaderLink hands to its listener into version texts and a CRC,
 * reading the first two response bytes.
 */
#include "core/engine/operations.h"

#include "core/engine/commands.h"
#include "core/system/format_message.h"

namespace tarvel {

std::string VersionText(intptr_t answer) {
    return FormatMessageText("%1!d!.%2!d!", {static_cast<int8_t>(ResponseByte(answer, 0)),
                                             static_cast<int8_t>(ResponseByte(answer, 1))});
}

std::string VersionLine(intptr_t answer) {
    return FormatMessageText("Bootloader Firmware Version: %1!d!.%2!d!",
                             {static_cast<int8_t>(ResponseByte(answer, 0)),
                              static_cast<int8_t>(ResponseByte(answer, 1))});
}

uint16_t DeviceCrc(intptr_t answer) {
    // The first byte is the low half: 0x34 and 0x12 give 0x34 + 256 * 0x12 = 0x1234.
    return static_cast<uint16_t>(ResponseByte(answer, 0) + 256 * ResponseByte(answer, 1));
}

} // namespace tarvel

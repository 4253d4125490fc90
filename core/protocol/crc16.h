#pragma once
// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection): the check of every frame and of
// the flash image that verification compares with the device's.

#include <cstdint>

namespace tarvel {

// Two nibble lookups per byte.
uint16_t Crc16(const uint8_t* data, uint32_t length);
// The CRC of what crc covered followed by data: Crc16 of a whole taken in pieces.
uint16_t Crc16Update(uint16_t crc, const uint8_t* data, uint32_t length);

} // namespace tarvel

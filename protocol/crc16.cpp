#include "protocol/crc16.h"

namespace tarvel {

namespace {

constexpr uint16_t CRC_NIBBLE_TABLE[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

} // namespace

uint16_t Crc16(const uint8_t* data, uint32_t length) {
    uint32_t r = 0;
    for (uint32_t k = 0; k < length; ++k) {
        uint8_t b = data[k];
        r = ((r << 4) ^ CRC_NIBBLE_TABLE[((r >> 12) ^ (b >> 4)) & 0x0F]) & 0xFFFF;
        r = ((r << 4) ^ CRC_NIBBLE_TABLE[((r >> 12) ^ (b & 0x0F)) & 0x0F]) & 0xFFFF;
    }
    return static_cast<uint16_t>(r);
}

} // namespace tarvel

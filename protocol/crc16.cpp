#include "protocol/crc16.h"

namespace tarvel {

namespace {

constexpr uint16_t CRC_NIBBLE_TABLE[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

// One byte's step of the nibble algorithm, for every value of the register's high byte
// combined with the byte: the same CRC, a table look-up a byte instead of two.
struct ByteTable {
    uint16_t value[256];
    constexpr ByteTable() : value() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 8;
            r = ((r << 4) ^ CRC_NIBBLE_TABLE[(r >> 12) & 0x0F]) & 0xFFFF;
            r = ((r << 4) ^ CRC_NIBBLE_TABLE[(r >> 12) & 0x0F]) & 0xFFFF;
            value[i] = static_cast<uint16_t>(r);
        }
    }
};
constexpr ByteTable CRC_BYTE_TABLE;

} // namespace

uint16_t Crc16(const uint8_t* data, uint32_t length) {
    uint32_t r = 0;
    for (uint32_t k = 0; k < length; ++k)
        r = ((r << 8) ^ CRC_BYTE_TABLE.value[((r >> 8) ^ data[k]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(r);
}

} // namespace tarvel

#include "core/protocol/crc16.h"

namespace tarvel {

namespace {

constexpr uint16_t CRC_NIBBLE_TABLE[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

// The nibble algorithm's step for a whole byte: table[0][v] is the register change that byte
// value v makes, table[k][v] that of v followed by k zero bytes. Eight bytes then take eight
// independent look-ups instead of sixteen dependent ones; the CRC is the same.
struct SliceTables {
    uint16_t value[8][256];
    constexpr SliceTables() : value() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 8;
            r = ((r << 4) ^ CRC_NIBBLE_TABLE[(r >> 12) & 0x0F]) & 0xFFFF;
            r = ((r << 4) ^ CRC_NIBBLE_TABLE[(r >> 12) & 0x0F]) & 0xFFFF;
            value[0][i] = static_cast<uint16_t>(r);
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t r = value[k - 1][i];
                value[k][i] = static_cast<uint16_t>(((r << 8) ^ value[0][r >> 8]) & 0xFFFF);
            }
    }
};
constexpr SliceTables CRC_TABLES;

} // namespace

uint16_t Crc16(const uint8_t* data, uint32_t length) {
    return Crc16Update(0, data, length);
}

uint16_t Crc16Update(uint16_t crc, const uint8_t* data, uint32_t length) {
    const auto& t = CRC_TABLES.value;
    uint32_t r = crc;
    uint32_t k = 0;
    for (; k + 8 <= length; k += 8) {
        const uint8_t* b = data + k;
        r = t[7][(r >> 8) ^ b[0]] ^ t[6][(r & 0xFF) ^ b[1]] ^ t[5][b[2]] ^ t[4][b[3]] ^ t[3][b[4]] ^
            t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
    for (; k < length; ++k)
        r = ((r << 8) ^ t[0][((r >> 8) ^ data[k]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(r);
}

} // namespace tarvel

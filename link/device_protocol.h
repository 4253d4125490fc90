#pragma once
// What the system knows of the device's bootloader: its command codes, the program flash window
// that the flash image stands for, and the Intel HEX record types it takes.

#include <cstdint>

enum : uint8_t {
    CMD_GET_VERSION = 1,
    CMD_ERASE = 2,
    CMD_PROGRAM = 3,
    CMD_VERIFY = 4,
    CMD_RUN_APP = 5,
};

// Program flash 0x9D000000..0x9D4FFFFF; boot flash from 0x9FC00000 is never part of an image.
constexpr uint32_t FLASH_IMAGE_BASE = 0x9D000000;
constexpr uint32_t FLASH_IMAGE_SIZE = 0x500000;
constexpr uint32_t FLASH_IMAGE_END = FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE; // one past the last
constexpr uint32_t BOOT_FLASH_BASE = 0x9FC00000;
// Set in every data address: the physical address 0x1D000000 of a file is 0x9D000000.
constexpr uint32_t DATA_ADDRESS_BIT = 0x80000000;

// Intel HEX record types (byte 3 of a record).
enum HexRecordType : uint8_t {
    RECORD_DATA = 0x00,
    RECORD_END_OF_FILE = 0x01,
    RECORD_EXTENDED_SEGMENT = 0x02,
    RECORD_START_SEGMENT = 0x03,
    RECORD_EXTENDED_LINEAR = 0x04,
    RECORD_START_LINEAR = 0x05,
};
constexpr uint8_t HIGHEST_RECORD_TYPE = RECORD_START_LINEAR;
// Byte count, address high and low, type, checksum.
constexpr unsigned RECORD_OVERHEAD = 5;

// A data record's device address from its 16-bit offset and the two address bases.
constexpr uint32_t DataAddress(uint16_t offset, uint32_t linearBase, uint32_t segmentBase) {
    return (offset + linearBase + segmentBase) | DATA_ADDRESS_BIT;
}
// The base an extended segment or linear address record sets from its two data bytes.
constexpr uint32_t SegmentBase(uint8_t high, uint8_t low) {
    return (high * 256u + low) * 16u;
}
constexpr uint32_t LinearBase(uint8_t high, uint8_t low) {
    return (high * 256u + low) * 65536u;
}

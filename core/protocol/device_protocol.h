#pragma once
// What the system knows of the device's bootloader: its command codes, the program flash window
// that the flash image stands for, and the Intel HEX record types it takes.

#include <cstdint>

namespace tarvel {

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

// The two address bases that records set, as the device keeps them while it programs and the
// image builder while it reads a file.
struct AddressBases {
    uint32_t segment = 0;
    uint32_t linear = 0;

    // A record other than data: an extended segment (02) or linear (04) address record sets its
    // base from its two data bytes and clears the other; any other type clears both.
    constexpr void Take(uint8_t type, uint8_t high, uint8_t low) {
        uint32_t value = high * 256u + low;
        segment = type == RECORD_EXTENDED_SEGMENT ? value * 16u : 0;
        linear = type == RECORD_EXTENDED_LINEAR ? value * 65536u : 0;
    }
    // A data record's device address from its record's address bytes.
    constexpr uint32_t DataAddress(uint8_t high, uint8_t low) const {
        return ((high * 256u + low) + linear + segment) | DATA_ADDRESS_BIT;
    }
};

} // namespace tarvel

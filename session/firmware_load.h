#pragma once
// The one way firmware files are loaded for a run, the library and the station: each file's
// format is told by its content (Intel HEX, S-record, ELF, or a raw binary placed at a base
// address), each is read and checked once, and several are merged into one image in the order
// given.

#include "image/firmware.h"
#include "image/hex_check.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct FirmwareRequest {
    std::vector<std::string> files; // "-": standard input
    bool baseGiven = false;         // --base: where a raw binary lies
    uint32_t base = 0;
    bool keepRecords = true; // false: only the image's range and CRC (info without an image)
    bool printFaults = true; // a damaged hex file's faults on stderr; else the first in error
};

// A firmware as a run loads it: its image range and CRC, and what a user should know.
struct FirmwareImage {
    FirmwarePtr firmware;
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    std::vector<std::string> warnings; // e.g. no end-of-file record, lines skipped
    bool noData = false;        // checked and sound, but nothing of it lies in the flash window
    bool faultsPrinted = false; // a damaged hex file's faults are on stderr (error: its name)
};

// Prints "FILE:LINE: what is wrong" on stderr for the kept faults of a damaged hex file, then
// how many more there are.
void PrintHexFaults(const std::string& file, const HexCheck& check);

// Loads and merges the files of request. False when one did not open, is damaged (a hex file's
// faults are printed on stderr when printFaults is set, and faultsPrinted says so), is of no format
// known, or two files share an address, or the image holds no data for the flash window
// (noData is set then, and firmware kept); error then says why.
bool LoadFirmware(const FirmwareRequest& request, FirmwareImage& image, std::string& error);

// "0x1D000000" or a decimal number, as --base and --serial-number take an address.
bool ParseAddress(const std::string& text, uint32_t& address);

} // namespace tarvel

#pragma once
// The one way firmware files are loaded for a run, the library and the station: each file's
// format is told by its content (Intel HEX, S-record, ELF, or a raw binary placed at a base
// address), each is read and checked once, and several are merged into one image in the order
// given.

#include "core/image/firmware.h"
#include "core/image/hex_check.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct FirmwareRequest {
    std::vector<std::string> files; // "-": standard input
    bool baseGiven = false;         // --base: where a raw binary lies
    uint32_t base = 0;
    // --format: every file is read as this format; Unknown: each file's content tells.
    FirmwareFormat format = FirmwareFormat::Unknown;
    bool keepRecords = true; // false: only the image's range and CRC (info without an image)
    // The SHA-256 of each file and of the image (the default); false: neither is computed, and
    // the parts' sha256 is "" and the image's digest all zeros (what nothing will read).
    bool digests = true;
    // A damaged hex file's faults in FirmwareImage::hexFaults for the caller to tell (error then
    // names the file alone); false: the first of them in error.
    bool listFaults = true;
    // How the refusal of a file of no known format ends: what a raw binary needs, in the
    // caller's words.
    std::string binaryHint = "a raw binary needs --base ADDR";
    // What a file that may be a raw binary read as another format needs, in the caller's words,
    // and what the caller calls the base address.
    std::string binaryFormatHint = "use --format binary";
    std::string baseName = "--base";
    // What to do with a UTF-16 text file, in the caller's words.
    std::string utf16Advice =
        "which Notepad can write: save it as UTF-8 or ANSI (File, Save As, Encoding) and flash "
        "that";
};

// A firmware as a run loads it: its image range and CRC, and what a user should know.
struct FirmwareImage {
    FirmwarePtr firmware;
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    std::vector<std::string> warnings; // e.g. no end-of-file record, lines skipped
    bool noData = false; // checked and sound, but nothing of it lies in the flash window
    // A damaged hex file's record check, with listFaults (error: its name alone).
    bool faultsListed = false;
    std::string faultyFile;
    HexCheck hexFaults;
};

// Loads and merges the files of request. False when one did not open, is damaged (a hex file's
// faults are in hexFaults when listFaults is set, and faultsListed says so), is of no format
// known, or two files share an address, or the image holds no data for the flash window
// (noData is set then, and firmware kept); error then says why.
bool LoadFirmware(const FirmwareRequest& request, FirmwareImage& image, std::string& error);

// "0x1D000000" or a decimal number, as --base and --serial-number take an address.
bool ParseAddress(const std::string& text, uint32_t& address);

} // namespace tarvel

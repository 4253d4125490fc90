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
    // The caller's words (each front end gives its own; these say it without naming any):
    // how the refusal of a file of no known format ends, what a raw binary needs.
    std::string binaryHint = "a raw binary needs its base address";
    // What a file that may be a raw binary read as another format needs, and what the caller
    // calls the base address.
    std::string binaryFormatHint = "read it as a raw binary";
    std::string baseName = "the base address";
    // What to do with a UTF-16 text file.
    std::string utf16Advice = "which no firmware file is: save it as UTF-8 and load that";
};

// What a load that failed came to, for a caller to act on; the words are the load's error.
enum class FirmwareFailure {
    None,
    NotFound,      // no such file
    NoAccess,      // the user may not read it
    Unreadable,    // it could not be read (an I/O error, a directory, a terminal)
    Damaged,       // a record, a checksum or an ELF structure is damaged
    NotFirmware,   // of no format read here (UTF-16 text, CR line ends), or a raw binary without
                   // its base address
    PastWindowEnd, // data runs on past the flash window's end
    Overlap,       // two files, or two segments of one, write one address
    NoData,        // sound, but nothing of it lies in the flash window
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
    // A load that failed: its kind, and the file it failed on ("" for the files together).
    FirmwareFailure failure = FirmwareFailure::None;
    std::string failedFile;
};

// Loads and merges the files of request. False when one did not open, is damaged (a hex file's
// faults are in hexFaults when listFaults is set, and faultsListed says so), is of no format
// known, or two files share an address, or the image holds no data for the flash window
// (noData is set then, and firmware kept); error then says why.
bool LoadFirmware(const FirmwareRequest& request, FirmwareImage& image, std::string& error);

// "0x1D000000" or a decimal number, as --base and --serial-number take an address.
bool ParseAddress(const std::string& text, uint32_t& address);

} // namespace tarvel

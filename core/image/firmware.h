#pragma once
// CFirmware: a firmware file read and checked once, kept as the binary form of its record lines
// in file order (what programming sends) together with the flash image's range and CRC, which
// are computed once. Immutable after it is built: any number of engines may read one at the same
// time, each through its own cursor, and hold it by a shared pointer.

#include "core/image/hex_check.h"
#include "core/system/sha256.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

enum class FirmwareFormat : uint8_t { IntelHex, SRecord, Elf, Binary, Unknown };

// A run of device addresses (bit 31 set, as the image counts them) that data records write,
// end exclusive.
struct FirmwareSpan {
    uint64_t first, end;
};

// Where a file's data lies against the flash window, as the builder found it. A unit is what
// the file is made of: a line (Intel HEX, S-record), a segment (ELF); a raw binary is one unit.
struct FirmwareLayout {
    // Data the image leaves out: below the window, past its end, in boot flash or an alias.
    uint64_t outsideBytes = 0;
    uint32_t outsideRanges = 0;
    FirmwareSpan firstOutside{0, 0};
    // A run of data that goes on across the window's end: the unit that writes the first
    // address past it, and how many bytes of the run lie past it.
    bool crossesEnd = false;
    uint32_t crossingUnit = 0;
    uint64_t bytesPastEnd = 0;
    // One address written twice: the lowest such address and the two units that write it.
    bool overlaps = false;
    uint64_t overlapAddress = 0;
    uint32_t overlapUnits[2] = {0, 0};
    // Bytes of the flash window written again with other values (the image keeps the later):
    // how many units did so, and the first of them: the bytes it changed (from the first to the
    // last it changed, end exclusive), the unit that wrote them last before it, and its own.
    uint32_t rewrites = 0;
    FirmwareSpan firstRewrite{0, 0};
    uint32_t rewriteUnits[2] = {0, 0};
};

// One file of a firmware: its own image range and CRC, and every address its data records
// write, in order and joined where they touch.
struct FirmwarePart {
    std::string path;
    FirmwareFormat format = FirmwareFormat::IntelHex;
    uint32_t start = 0, length = 0;
    uint16_t crc = 0;
    std::vector<FirmwareSpan> spans;
    FirmwareLayout layout;
    std::string sha256; // of the file's bytes as read, 64 hex digits; "" when not known
};

class CFirmware {
public:
    // A record of bytes as the record line converts (count, address high, address low, type,
    // data, checksum).
    struct Record {
        const uint8_t* bytes;
        uint16_t length;
    };

    // The record at offset (0 for the first); false at the end. offset moves past it.
    bool NextRecord(size_t& offset, Record& record) const;
    uint32_t RecordCount() const { return m_recordCount; }

    // The flash window's range that the data records cover, and its CRC (see LayImage).
    uint32_t Start() const { return m_start; }
    uint32_t Length() const { return m_length; }
    uint16_t Crc() const { return m_crc; }
    // SHA-256 of the image range's bytes (Start, Length), as the flash holds them once
    // programmed: two images with one CRC-16 differ here.
    const Sha256Digest& ImageSha256() const { return m_imageSha256; }
    // Lines of the file in pieces of at most 254 characters: the range of programming progress.
    int32_t LineCount() const { return m_lineCount; }
    // The check of the file: sound, with what a user should know (lines skipped, no end record).
    const HexCheck& Check() const { return m_check; }
    const std::string& Path() const { return m_path; }
    // The format of the file, or of the first file where several were merged.
    FirmwareFormat Format() const {
        return m_parts.empty() ? FirmwareFormat::IntelHex : m_parts.front().format;
    }
    // The files this firmware was made of, in their order.
    const std::vector<FirmwarePart>& Parts() const { return m_parts; }
    bool HasRecords() const { return !m_records.empty(); }
    // Units of its files that write bytes of the window again with other values: a device
    // programmed without an erase in between may hold neither value there.
    uint32_t Rewrites() const;

    // Lays the data records into flash (FLASH_IMAGE_SIZE bytes for 0x9D000000..0x9D4FFFFF),
    // which is first set to 0xFF. Only data inside the window is laid.
    void LayImage(uint8_t* flash) const;

private:
    friend class CFirmwareBuilder;
    CFirmware() = default;

    std::string m_path;
    std::vector<uint8_t> m_records; // each record: its length (2 bytes, low first), its bytes
    uint32_t m_recordCount = 0;
    uint32_t m_start = 0, m_length = 0;
    uint16_t m_crc = 0;
    Sha256Digest m_imageSha256{};
    int32_t m_lineCount = 0;
    HexCheck m_check;
    std::vector<FirmwarePart> m_parts;
};

using FirmwarePtr = std::shared_ptr<const CFirmware>;

// Builds a CFirmware from the record lines of one pass over a file.
class CFirmwareBuilder {
public:
    CFirmwareBuilder();
    ~CFirmwareBuilder();
    // Room for the records of a file of this many bytes of text, reserved at the first record.
    void ExpectText(uint64_t bytes) { m_expectedText = bytes; }
    // Keep the records (the default), or only lay them into the image for its range and CRC.
    void KeepRecords(bool keep) { m_keepRecords = keep; }
    // The line or segment the records added next come from (see FirmwareLayout).
    void SetUnit(uint32_t unit) { m_unit = unit; }
    // The SHA-256 of the file the records come from, for Finish's part.
    void SetFileSha256(std::string sha256) { m_fileSha256 = std::move(sha256); }
    // Compute the image's SHA-256 (the default); without, ImageSha256 is all zeros.
    void DigestImage(bool digest) { m_digestImage = digest; }
    // Take the image's CRC and SHA-256 as the data comes, with no image laid, while it comes in
    // address order (only without kept records). Data that goes back to an address passed
    // already makes NeedsImage true: the caller then gives the records again to a builder that
    // does not stream, and does not call Finish on this one.
    void StreamImage(bool stream) { m_streamImage = stream; }
    bool NeedsImage() const;
    // One record line's bytes as converted; a short record reads as zeros past its end.
    void AddRecord(const uint8_t* bytes, uint16_t length);
    // The finished firmware; the builder is empty afterwards. Allocation failure throws
    // std::bad_alloc.
    // A firmware of one file (its part's spans are gathered from the records); a lineCount
    // below 0 counts the records.
    FirmwarePtr Finish(std::string path, int32_t lineCount, const HexCheck& check,
                       FirmwareFormat format = FirmwareFormat::IntelHex);
    // The records of firmware (which must keep them), less an end-of-file record that closes
    // them.
    void AddRecordsOf(const CFirmware& firmware);
    // A firmware made of parts already described (merged files, or one with bytes placed).
    FirmwarePtr FinishAs(const CFirmware& model, std::vector<FirmwarePart> parts);

private:
    void Begin();
    void Close(CFirmware& firmware);
    // The spans gathered, joined where they overlap or touch; what they tell in layout.
    std::vector<FirmwareSpan> JoinSpans(FirmwareLayout& layout);

    // The unit that wrote address last before the record being added; 0 when none did.
    uint32_t EarlierWriter(uint64_t address) const;

    struct Layer;
    std::unique_ptr<CFirmware> m_firmware;
    std::unique_ptr<uint8_t[]> m_flash; // the image being laid, for the CRC
    std::unique_ptr<Layer> m_layer;
    uint64_t m_expectedText = 0;
    bool m_keepRecords = true;
    bool m_digestImage = true;
    bool m_streamImage = false;
    uint32_t m_unit = 0;
    std::string m_fileSha256;
    // A run of addresses that data records wrote one after the other, in the file's order and
    // address order: its unit is the first record's; steps (from m_steps[steps] on) tell each
    // record's byte count (low byte) and the units from the record before it (high byte).
    struct UnitSpan {
        uint64_t first, end;
        uint32_t unit;
        size_t steps;
    };
    // The unit that wrote address in m_spans[span].
    uint32_t UnitAt(const UnitSpan& span, uint64_t address) const;
    std::vector<UnitSpan> m_spans;
    std::vector<uint16_t> m_steps;
    uint32_t m_lastDataUnit = 0;
};

// firmware (which keeps its records) written as an Intel HEX file: one record a line.
std::string IntelHexText(const CFirmware& firmware);

// The first device address that two firmware's files both write, and the two files; false when
// none is shared.
bool FirstSharedAddress(const CFirmware& a, const CFirmware& b, uint64_t& address,
                        const FirmwarePart*& partA, const FirmwarePart*& partB);

// Several firmware (each keeping its records) merged into one in the order given: the records of
// each with an address record between them that clears the bases, and one end-of-file record.
// Two files that write the same address are refused: error names both and the first such
// address.
FirmwarePtr MergeFirmware(const std::vector<FirmwarePtr>& files, std::string& error);

// A copy of firmware (which keeps its records) with size bytes (1 to 255) placed at address,
// as the records of a hex file would place them (bit 31 set in the device address). The bytes
// must lie inside the flash window and outside every byte of the firmware's files; error says
// otherwise, naming what they collide with.
FirmwarePtr PlaceBytes(const CFirmware& firmware, uint32_t address, const uint8_t* bytes,
                       size_t size, std::string& error);

} // namespace tarvel

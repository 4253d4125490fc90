#pragma once
// CFirmware: a firmware file read and checked once, kept as the binary form of its record lines
// in file order (what programming sends) together with the flash image's range and CRC, which
// are computed once. Immutable after it is built: any number of engines may read one at the same
// time, each through its own cursor, and hold it by a shared pointer.

#include "image/hex_check.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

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
    // Lines of the file in pieces of at most 254 characters: the range of programming progress.
    int32_t LineCount() const { return m_lineCount; }
    // The check of the file: sound, with what a user should know (lines skipped, no end record).
    const HexCheck& Check() const { return m_check; }
    const std::string& Path() const { return m_path; }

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
    int32_t m_lineCount = 0;
    HexCheck m_check;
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
    // One record line's bytes as converted; a short record reads as zeros past its end.
    void AddRecord(const uint8_t* bytes, uint16_t length);
    // The finished firmware; the builder is empty afterwards. Allocation failure throws
    // std::bad_alloc.
    FirmwarePtr Finish(std::string path, int32_t lineCount, const HexCheck& check);

private:
    struct Layer;
    std::unique_ptr<CFirmware> m_firmware;
    std::unique_ptr<uint8_t[]> m_flash; // the image being laid, for the CRC
    std::unique_ptr<Layer> m_layer;
    uint64_t m_expectedText = 0;
    bool m_keepRecords = true;
};

} // namespace tarvel

#pragma once
// Firmware in the forms a build writes: Intel HEX, Motorola S-record, ELF and raw binary. The
// format is told by a file's content, never its name. Every form is turned into the Intel HEX
// records that programming sends, laid out as objcopy -O ihex lays them (data in records of at
// most 16 bytes that never cross a 64 KiB boundary, an extended address record wherever the
// upper address changes, a start address record for a non-zero entry point, and an end-of-file
// record), so that the image, its range and its CRC follow from the records exactly as they do
// for a hex file.

#include "core/image/firmware.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel {

// "Intel HEX", "S-record", "ELF", "binary".
const char* FormatName(FirmwareFormat format);
// The word JSON results use: "ihex", "srec", "elf", "binary".
const char* FormatWord(FirmwareFormat format);
// The format a word names (FormatWord's words); false for any other word.
bool FormatOfWord(const std::string& word, FirmwareFormat& format);

// How much of a file's start DetectFormat looks at.
constexpr size_t FORMAT_PROBE_BYTES = 64 * 1024;

// The format of a file from its first bytes (at most FORMAT_PROBE_BYTES): ELF by its magic
// number; for text, the first line that begins with ':' (Intel HEX) or with 'S' and a digit
// (S-record), blank lines and comments before it allowed; UTF-16 text and an empty file are
// Intel HEX (whose reader tells what is wrong with them). Anything else is Unknown: a raw
// binary when a base address is given, refused otherwise.
FirmwareFormat DetectFormat(const uint8_t* head, size_t size);

// Writes data as Intel HEX records into a firmware builder.
class CIntelHexWriter {
public:
    explicit CIntelHexWriter(CFirmwareBuilder& builder) : m_builder(builder) {}
    // Data at a 32-bit address; address + size must not pass 2^32.
    void Data(uint32_t address, const uint8_t* bytes, size_t size);
    // The start address record (type 05, or 03 below 1 MiB) for a non-zero entry point, then
    // the end-of-file record.
    void End(uint32_t entry);
    uint32_t Records() const { return m_records; }

private:
    void Record(uint8_t type, uint16_t offset, const uint8_t* data, uint8_t count);

    CFirmwareBuilder& m_builder;
    uint32_t m_segment = 0, m_linear = 0; // the bases the records written so far have set
    bool m_baseWritten = false;
    uint32_t m_records = 0;
};

// Reads S-record lines one by one: S0 header, S1/S2/S3 data, S5/S6 counts (checked against the
// data records before them), S7/S8/S9 start address. Every line's digits, byte count and
// checksum are checked. Blank lines are allowed.
class CSRecordReader {
public:
    explicit CSRecordReader(CFirmwareBuilder& builder) : m_writer(builder) {}
    // One line without its line feed (a trailing carriage return allowed). False when it is
    // damaged: Error() says why.
    bool Line(const char* text, size_t length);
    // After the last line: the start record and the end-of-file record.
    void Finish() { m_writer.End(m_entry); }
    const std::string& Error() const { return m_error; }
    bool TerminationSeen() const { return m_terminated; }
    uint32_t DataRecords() const { return m_dataRecords; }
    uint32_t Records() const { return m_writer.Records(); }

private:
    bool Fail(std::string text);

    CIntelHexWriter m_writer;
    uint32_t m_dataRecords = 0;
    uint32_t m_entry = 0;
    bool m_terminated = false;
    std::string m_error;
};

// Where a file's bytes come from, read at offsets: size bytes in all.
class CByteSource {
public:
    virtual ~CByteSource() = default;
    virtual uint64_t Size() const = 0;
    // n bytes from offset (inside the file) into dest; false on a read error.
    virtual bool Read(uint64_t offset, uint8_t* dest, size_t n) = 0;
};

// Bytes in memory as a source.
class CMemorySource final : public CByteSource {
public:
    CMemorySource(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, uint8_t* dest, size_t n) override;

private:
    const uint8_t* m_bytes;
    size_t m_size;
};

// Reads an ELF file (32- or 64-bit, either byte order): the bytes of every PT_LOAD segment that
// carries file data, at its physical address, segments in address order; the space a segment
// has beyond its file data (.bss) is not written. Then the entry point and the end. Only the
// headers and the segments' data are read, a piece at a time. False for a file that is
// truncated or inconsistent (headers past the end, a segment past the file, segments that
// overlap, an address beyond 32 bits), or that cannot be read: error names the reason and the
// file offset.
bool ReadElf(CByteSource& file, CFirmwareBuilder& builder, std::string& error);
bool ReadElf(const uint8_t* bytes, size_t size, CFirmwareBuilder& builder, std::string& error);

// A raw binary laid at base, read a piece at a time. False when it would pass the 32-bit
// address space, or cannot be read.
bool ReadBinary(CByteSource& file, uint32_t base, CFirmwareBuilder& builder, std::string& error);

} // namespace tarvel

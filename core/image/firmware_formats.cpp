/*
 * Tells a firmware file's format from its first bytes, and turns S-record, ELF and raw binary
 * input into Intel HEX records, so that the builder gets one kind of record from all three. The
 * readers check their input and hand runs of bytes with their address to CIntelHexWriter, which
 * cuts them into records, adds address records where the base changes and passes each one to
 * CFirmwareBuilder. The writer's base carries over from one call to the next, so one writer serves
 * a whole file and End comes last. S-records come in line by line, with the data record count and
 * entry address kept between lines, while ELF and binary data is pulled from a byte source in
 * pieces. A reader that refuses its input returns false and leaves a text saying why.
 */
#include "core/image/firmware_formats.h"

#include "core/image/hex_check.h"
#include "core/protocol/device_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvel {

const char* FormatName(FirmwareFormat format) {
    switch (format) {
    case FirmwareFormat::IntelHex:
        return "Intel HEX";
    case FirmwareFormat::SRecord:
        return "S-record";
    case FirmwareFormat::Elf:
        return "ELF";
    case FirmwareFormat::Binary:
        return "binary";
    case FirmwareFormat::Unknown:
        // Leaves the switch for the return below, which also catches a value outside the
        // enumeration.
        break;
    }
    return "unknown";
}

const char* FormatWord(FirmwareFormat format) {
    switch (format) {
    case FirmwareFormat::IntelHex:
        return "ihex";
    case FirmwareFormat::SRecord:
        return "srec";
    case FirmwareFormat::Elf:
        return "elf";
    case FirmwareFormat::Binary:
        return "binary";
    case FirmwareFormat::Unknown:
        break;
    }
    return "unknown";
}

// Inverts FormatWord by trying each real format's word, so the two cannot drift apart. The word
// "unknown" is not accepted, and format keeps its value when false is returned.
bool FormatOfWord(const std::string& word, FirmwareFormat& format) {
    for (FirmwareFormat f : {FirmwareFormat::IntelHex, FirmwareFormat::SRecord, FirmwareFormat::Elf,
                             FirmwareFormat::Binary})
        if (word == FormatWord(f)) {
            format = f;
            return true;
        }
    return false;
}

namespace {

// Bytes from 0x80 up count as text, so comments in UTF-8 or an 8-bit code page pass. 0x1A is the
// end-of-file mark of old DOS text files.
bool IsTextByte(uint8_t c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0x1A;
}

} // namespace

// The order of the tests matters: the ELF magic and the UTF-16 forms hold bytes that the text test
// further down would turn into Unknown.
FirmwareFormat DetectFormat(const uint8_t* head, size_t size) {
    if (size >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return FirmwareFormat::Elf;
    // An empty file, and UTF-16 text (a byte-order mark, or a ':' in two bytes) that a hex file
    // saved by Notepad can be: the hex reader says what is wrong with it.
    if (size == 0 ||
        (size >= 2 &&
         ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF) ||
          (head[0] == ':' && head[1] == 0) || (head[0] == 0 && head[1] == ':'))))
        return FirmwareFormat::IntelHex;
    // k is where the text starts: 3 after a UTF-8 byte-order mark, otherwise 0.
    size_t k = 0;
    if (size >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        k = 3;
    // Reads head[at] unchecked, so at must be below size. An 'S' as the last byte of head is not
    // taken for a record, as its digit cannot be seen.
    auto recordAt = [&](size_t at) {
        if (head[at] == ':')
            return FirmwareFormat::IntelHex;
        if (head[at] == 'S' && at + 1 < size && head[at + 1] >= '0' && head[at + 1] <= '9')
            return FirmwareFormat::SRecord;
        return FirmwareFormat::Unknown;
    };
    while (k < size && (head[k] == '\n' || head[k] == '\r'))
        ++k; // blank lines
    if (k == size)
        return FirmwareFormat::IntelHex; // nothing but line ends: a hex file without records
    if (FirmwareFormat first = recordAt(k); first != FirmwareFormat::Unknown)
        return first; // whatever its later lines hold: their reader tells what is wrong there
    // One control byte anywhere in the rest of head, such as a zero, rules out text. This runs
    // only when the first line is no record, so a file that starts with one is not judged by its
    // later bytes.
    for (size_t j = k; j < size; ++j)
        if (!IsTextByte(head[j]))
            return FirmwareFormat::Unknown;
    // Text with comment lines before its first record.
    for (;;) {
        // Each pass moves k to the byte after the next '\n', so the loop ends at a record or at
        // the end of head. A record counts only in the first column of its line.
        const void* end = std::memchr(head + k, '\n', size - k);
        if (!end)
            return FirmwareFormat::Unknown;
        k = static_cast<size_t>(static_cast<const uint8_t*>(end) - head) + 1;
        if (k >= size)
            return FirmwareFormat::Unknown;
        if (FirmwareFormat later = recordAt(k); later != FirmwareFormat::Unknown)
            return later;
    }
}

// ---- Intel HEX records --------------------------------------------------------------------

void CIntelHexWriter::Record(uint8_t type, uint16_t offset, const uint8_t* data, uint8_t count) {
    // Count, two address bytes and type come first, then up to 255 data bytes and the checksum.
    uint8_t record[5 + 255];
    record[0] = count;
    record[1] = static_cast<uint8_t>(offset >> 8);
    record[2] = static_cast<uint8_t>(offset);
    record[3] = type;
    uint8_t sum = static_cast<uint8_t>(count + record[1] + record[2] + type);
    for (uint8_t k = 0; k < count; ++k) {
        record[4 + k] = data[k];
        sum = static_cast<uint8_t>(sum + data[k]);
    }
    // The checksum is the two's complement of the sum, so all bytes of a record add up to 0 modulo
    // 256. The end-of-file record 00 00 00 01 sums to 0x01 and gets 0xFF.
    record[4 + count] = static_cast<uint8_t>(-sum);
    m_builder.AddRecord(record, static_cast<uint16_t>(5 + count));
    ++m_records;
}

void CIntelHexWriter::Data(uint32_t address, const uint8_t* bytes, size_t size) {
    constexpr size_t CHUNK = 16;
    // Kept in 64 bits because data may end at the very top of the address space, where a 32-bit
    // address would wrap to 0 after the last byte.
    uint64_t where = address;
    while (size > 0) {
        // The base in force from earlier calls. Data that goes on within its 64 KiB needs no new
        // address record.
        uint64_t base = uint64_t{m_linear} + m_segment;
        // The first data of a file gets an address record even when its base is 0. After that one
        // is written only when the address lies below the base or more than 0xFFFF above it.
        if (!m_baseWritten || where < base || where - base > 0xFFFF) {
            uint8_t value[2];
            if (m_linear == 0 && where <= 0xFFFFF) {
                // Below 1 MiB a segment address record, as objcopy writes it.
                m_segment = static_cast<uint32_t>(where & 0xF0000);
                // The record holds the segment divided by 16, high byte first. Address 0x12345
                // gives segment 0x10000, bytes 0x10 0x00, and the data record then carries offset
                // 0x2345.
                value[0] = static_cast<uint8_t>(m_segment >> 12);
                value[1] = static_cast<uint8_t>(m_segment >> 4);
                Record(RECORD_EXTENDED_SEGMENT, 0, value, 2);
            } else {
                // Also taken for low addresses while a linear base is in force, since a segment
                // record would leave that base standing. Address 0x9D001234 gives bytes 0x9D 0x00
                // and offset 0x1234.
                m_segment = 0; // the linear address record clears the segment base
                m_linear = static_cast<uint32_t>(where & 0xFFFF0000);
                value[0] = static_cast<uint8_t>(m_linear >> 24);
                value[1] = static_cast<uint8_t>(m_linear >> 16);
                Record(RECORD_EXTENDED_LINEAR, 0, value, 2);
            }
            m_baseWritten = true;
            base = uint64_t{m_linear} + m_segment;
        }
        uint64_t offset = where - base;
        size_t now = std::min(size, CHUNK);
        // At offset 0xFFF8 a 16-byte chunk is cut to 8. The next pass then finds the address
        // 0x10000 above the base and writes a new address record.
        if (offset + now > 0x10000) // a record never crosses a 64 KiB boundary
            now = static_cast<size_t>(0x10000 - offset);
        Record(RECORD_DATA, static_cast<uint16_t>(offset), bytes, static_cast<uint8_t>(now));
        where += now;
        bytes += now;
        size -= now;
    }
}

void CIntelHexWriter::End(uint32_t entry) {
    // An entry of 0 stands for no entry address, and no start record is written for it.
    if (entry != 0) {
        uint8_t value[4];
        if (entry <= 0xFFFFF) {
            // Split into a segment and an offset, as the segment address records are: 0x12345
            // becomes 0x1000 and 0x2345, and 0x1000 * 16 + 0x2345 gives the address back.
            value[0] = static_cast<uint8_t>((entry & 0xF0000) >> 12);
            value[1] = 0;
            value[2] = static_cast<uint8_t>(entry >> 8);
            value[3] = static_cast<uint8_t>(entry);
            Record(RECORD_START_SEGMENT, 0, value, 4);
        } else {
            for (int k = 0; k < 4; ++k)
                value[k] = static_cast<uint8_t>(entry >> (24 - 8 * k));
            Record(RECORD_START_LINEAR, 0, value, 4);
        }
    }
    Record(RECORD_END_OF_FILE, 0, nullptr, 0);
}

// ---- S-record -----------------------------------------------------------------------------

bool CSRecordReader::Fail(std::string text) {
    m_error = std::move(text);
    return false;
}

bool CSRecordReader::Line(const char* text, size_t length) {
    // Trailing blanks and the '\r' of a CRLF line end go first, so that they don't upset the digit
    // count. A line with nothing left is accepted and skipped.
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == ' ' || text[length - 1] == '\t'))
        --length;
    if (length == 0)
        return true;
    char what[96];
    if (text[0] != 'S' || length < 2 || text[1] < '0' || text[1] > '9')
        return Fail("not an S-record line (an S-record begins with S and a digit)");
    const int type = text[1] - '0';
    // Refused here, before the type indexes ADDRESS_BYTES, whose entry for 4 is only a filler.
    if (type == 4)
        return Fail("record type S4 is reserved");
    if ((length - 2) % 2 != 0)
        return Fail("an odd number of hexadecimal digits");
    // The largest record: a count byte of 255 and the 255 bytes it counts. The length test below
    // must stay ahead of the loop that fills this.
    uint8_t bytes[256];
    const size_t count = (length - 2) / 2;
    if (count > sizeof bytes)
        return Fail("longer than any S-record (" + std::to_string(length) + " characters)");
    for (size_t k = 0; k < count; ++k) {
        uint8_t high = HEX_DIGITS.value[static_cast<unsigned char>(text[2 + 2 * k])];
        uint8_t low = HEX_DIGITS.value[static_cast<unsigned char>(text[3 + 2 * k])];
        if (high == NOT_HEX_DIGIT || low == NOT_HEX_DIGIT) {
            // Columns count from 1 and the pair for byte k sits in columns 3 + 2k and 4 + 2k. If
            // both digits are bad, the first is reported.
            size_t column = high == NOT_HEX_DIGIT ? 3 + 2 * k : 4 + 2 * k;
            unsigned char c = static_cast<unsigned char>(text[column - 1]);
            if (c > 0x20 && c < 0x7F)
                std::snprintf(what, sizeof what, "'%c' in column %zu is not a hexadecimal digit", c,
                              column);
            else
                std::snprintf(what, sizeof what,
                              "byte 0x%02X in column %zu is not a hexadecimal digit", c, column);
            return Fail(what);
        }
        bytes[k] = static_cast<uint8_t>(high << 4 | low);
    }
    if (count == 0)
        return Fail("no byte count");
    // The count byte covers address, data and checksum but not itself. An S1 record with 16 data
    // bytes has 2 + 16 + 1 = 19, or 0x13, and count is 20 here.
    if (bytes[0] != count - 1) {
        std::snprintf(what, sizeof what,
                      "byte count 0x%02X, but the line carries %zu bytes after it", bytes[0],
                      count - 1);
        return Fail(what);
    }
    // Address width by record type, S0 to S9. For S5 and S6 the field holds a record count, for S7
    // to S9 the entry address.
    static constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    const size_t addressBytes = static_cast<size_t>(ADDRESS_BYTES[type]);
    // Also keeps dataSize below from wrapping, since it is an unsigned difference.
    if (count < 2 + addressBytes) // count, address, checksum
        return Fail("too short for an S" + std::to_string(type) + " record");
    uint8_t sum = 0;
    for (size_t k = 0; k + 1 < count; ++k)
        sum = static_cast<uint8_t>(sum + bytes[k]);
    // The ones' complement of the sum, unlike the two's complement of Intel HEX. An S5 record with
    // bytes 03 00 01 sums to 0x04 and needs 0xFB.
    const uint8_t expected = static_cast<uint8_t>(~sum);
    if (bytes[count - 1] != expected) {
        std::snprintf(what, sizeof what, "checksum 0x%02X is wrong: the record's sum needs 0x%02X",
                      bytes[count - 1], expected);
        return Fail(what);
    }
    uint32_t address = 0;
    for (size_t k = 0; k < addressBytes; ++k)
        address = address << 8 | bytes[1 + k];
    const uint8_t* data = bytes + 1 + addressBytes;
    const size_t dataSize = count - 2 - addressBytes;
    switch (type) {
    case 1:
    case 2:
    case 3:
        // Data may end exactly at 2^32. The test is made here because the writer takes a 32-bit
        // address and has no way to report an overrun.
        if (uint64_t{address} + dataSize > (uint64_t{1} << 32))
            return Fail("data runs past the 32-bit address space");
        m_writer.Data(address, data, dataSize);
        // A record without data writes nothing but still counts, because S5 and S6 count records,
        // not bytes.
        ++m_dataRecords;
        return true;
    case 5:
    case 6: {
        // A count field holds only the low 16 or 24 bits of the number, so after 65537 data
        // records an S5 record with count 1 is right.
        uint32_t mask = type == 5 ? 0xFFFFu : 0xFFFFFFu;
        if (dataSize != 0)
            return Fail("a count record carries no data");
        if (address != (m_dataRecords & mask)) {
            std::snprintf(what, sizeof what, "record count %u, but %u data records come before it",
                          address, m_dataRecords & mask);
            return Fail(what);
        }
        return true;
    }
    case 7:
    case 8:
    case 9:
        // The entry address is only remembered here; no start or end record goes to the builder
        // from this line.
        m_entry = address;
        m_terminated = true;
        return true;
    default: // S0: the header
        return true;
    }
}

// ---- ELF ----------------------------------------------------------------------------------

bool CMemorySource::Read(uint64_t offset, uint8_t* dest, size_t n) {
    // Compared by subtraction, since offset + n could wrap. A read of 0 bytes right at the end
    // succeeds.
    if (offset > m_size || n > m_size - offset)
        return false;
    std::memcpy(dest, m_bytes + offset, n);
    return true;
}

namespace {

// A file's data is read and written in pieces of this many bytes (a multiple of 16, so that the
// records come out as from one piece).
constexpr size_t PIECE = 64 * 1024;

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of at
// matters. Bytes 00 34 give 0x34 in big-endian order and 0x3400 in little-endian order.
uint64_t Get(const uint8_t* at, int width, bool big) {
    uint64_t value = 0;
    for (int k = 0; k < width; ++k) {
        int shift = big ? 8 * (width - 1 - k) : 8 * k;
        value |= uint64_t{at[k]} << shift;
    }
    return value;
}

// index is the place in the program header table, kept because the segments are sorted later while
// messages and units still name them by it.
struct Segment {
    uint64_t index, offset, address, fileSize;
};

std::string At(const char* text, uint64_t offset) {
    char where[40];
    std::snprintf(where, sizeof where, " (at offset 0x%llX)",
                  static_cast<unsigned long long>(offset));
    return text + std::string(where);
}

// size bytes of file from offset laid at address, a piece at a time.
bool WritePieces(CByteSource& file, uint64_t offset, uint64_t size, uint32_t address,
                 CIntelHexWriter& writer, std::vector<uint8_t>& piece, std::string& error) {
    // The caller owns the buffer, so a file with several segments reuses one allocation.
    piece.resize(PIECE);
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(PIECE, size - done));
        // When a later piece fails, the records of the pieces before it are already in the
        // builder.
        if (!file.Read(offset + done, piece.data(), n)) {
            error = At("cannot read the file", offset + done);
            return false;
        }
        // The cast loses nothing because both callers have checked that the data ends within 32
        // bits.
        writer.Data(static_cast<uint32_t>(address + done), piece.data(), n);
        done += n;
    }
    return true;
}

} // namespace

bool ReadElf(const uint8_t* bytes, size_t size, CFirmwareBuilder& builder, std::string& error) {
    CMemorySource source(bytes, size);
    return ReadElf(source, builder, error);
}

// All program headers are checked before the first record is written, so a malformed table leaves
// the builder untouched. After that only a failed read can stop the work.
bool ReadElf(CByteSource& file, CFirmwareBuilder& builder, std::string& error) {
    const uint64_t size = file.Size();
    uint8_t header[64] = {};
    if (size < 16 || !file.Read(0, header, 16) ||
        std::memcmp(header,
                    "\x7F"
                    "ELF",
                    4) != 0) {
        error = At("not an ELF file: the identification is cut short", 0);
        return false;
    }
    const uint8_t elfClass = header[4], data = header[5];
    if (elfClass != 1 && elfClass != 2) {
        error = At("unknown ELF class (neither 32- nor 64-bit)", 4);
        return false;
    }
    if (data != 1 && data != 2) {
        error = At("unknown ELF byte order", 5);
        return false;
    }
    if (header[6] != 1) {
        error = At("unknown ELF version", 6);
        return false;
    }
    const bool wide = elfClass == 2, big = data == 2;
    // The two classes lay out the header differently, which is why each field below has two
    // offsets.
    const uint64_t headerSize = wide ? 64 : 52;
    if (size < headerSize || !file.Read(0, header, static_cast<size_t>(headerSize))) {
        error = At("the ELF header runs past the end of the file", 0);
        return false;
    }
    const int word = wide ? 8 : 4;
    const uint64_t entry = Get(header + 24, word, big);
    const uint64_t phoff = Get(header + (wide ? 32 : 28), word, big);
    const uint64_t phentsize = Get(header + (wide ? 54 : 42), 2, big);
    const uint64_t phnum = Get(header + (wide ? 56 : 44), 2, big);
    const uint64_t entryMin = wide ? 56 : 32;
    if (phnum == 0) {
        error = "an ELF file without program headers, as a compiler's object file is: give the "
                "linked program";
        return false;
    }
    // In ELF this value means that the real number is kept in the first section header, which is
    // not read here.
    if (phnum == 0xFFFF) {
        error = At("more program headers than the ELF header can count", wide ? 56 : 44);
        return false;
    }
    if (phentsize < entryMin) {
        error = At("program header entries are too small", wide ? 54 : 42);
        return false;
    }
    // Both factors are 16-bit fields, so the product cannot overflow, and testing phoff first
    // keeps size - phoff from wrapping.
    if (phoff > size || phnum * phentsize > size - phoff) {
        error = At("the program headers run past the end of the file", phoff);
        return false;
    }
    std::vector<uint8_t> table(static_cast<size_t>(phnum * phentsize));
    if (!file.Read(phoff, table.data(), table.size())) {
        error = At("cannot read the program headers", phoff);
        return false;
    }
    std::vector<Segment> segments;
    for (uint64_t k = 0; k < phnum; ++k) {
        // Steps by the size the file states, so entries longer than the known fields are read
        // correctly.
        const uint8_t* entryBytes = table.data() + k * phentsize;
        const uint64_t at = phoff + k * phentsize;
        if (Get(entryBytes, 4, big) != 1) // PT_LOAD
            continue;
        Segment s{};
        s.index = k;
        s.offset = Get(entryBytes + (wide ? 8 : 4), word, big);
        s.address = Get(entryBytes + (wide ? 24 : 12), word, big); // the physical (load) address
        s.fileSize = Get(entryBytes + (wide ? 32 : 16), word, big);
        const uint64_t memorySize = Get(entryBytes + (wide ? 40 : 20), word, big);
        // A segment with memory but no file bytes, such as zeroed data, has nothing to program.
        if (s.fileSize == 0)
            continue;
        char what[160];
        if (s.offset > size || s.fileSize > size - s.offset) {
            std::snprintf(
                what, sizeof what,
                "segment %llu (0x%llX bytes from offset 0x%llX) runs past the end of "
                "the file (0x%llX bytes)",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(s.fileSize),
                static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(size));
            error = At(what, at);
            return false;
        }
        if (s.fileSize > memorySize) {
            std::snprintf(what, sizeof what,
                          "segment %llu carries more file data than its memory size",
                          static_cast<unsigned long long>(k));
            error = At(what, at);
            return false;
        }
        // The address is tested first so that the subtraction cannot wrap. A segment may end
        // exactly at 2^32.
        if (s.address > 0xFFFFFFFFu || s.fileSize > (uint64_t{1} << 32) - s.address) {
            std::snprintf(
                what, sizeof what, "segment %llu at 0x%llX runs past the 32-bit address space",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(s.address));
            error = At(what, at);
            return false;
        }
        segments.push_back(s);
    }
    // Ascending order lets the overlap test compare neighbours only, and keeps the writer from
    // going back to earlier bases.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.address < b.address; });
    for (size_t k = 1; k < segments.size(); ++k) {
        const Segment& a = segments[k - 1];
        const Segment& b = segments[k];
        // Segments that touch are fine: 0x200 bytes at 0x1000 end at 0x1200, where the next may
        // start, but a start at 0x11FF is refused.
        if (b.address < a.address + a.fileSize) {
            char what[160];
            std::snprintf(what, sizeof what, "segments %llu and %llu overlap at 0x%08llX",
                          static_cast<unsigned long long>(a.index),
                          static_cast<unsigned long long>(b.index),
                          static_cast<unsigned long long>(b.address));
            error = At(what, phoff + b.index * phentsize);
            return false;
        }
    }
    CIntelHexWriter writer(builder);
    std::vector<uint8_t> piece;
    for (const Segment& s : segments) {
        // Set before the segment's records are added, so that the layout can name the segment they
        // come from.
        builder.SetUnit(static_cast<uint32_t>(s.index));
        if (!WritePieces(file, s.offset, s.fileSize, static_cast<uint32_t>(s.address), writer,
                         piece, error))
            return false;
    }
    writer.End(static_cast<uint32_t>(entry)); // objcopy writes the low 32 bits
    return true;
}

// An empty file passes and yields just the end-of-file record.
bool ReadBinary(CByteSource& file, uint32_t base, CFirmwareBuilder& builder, std::string& error) {
    if (uint64_t{base} + file.Size() > (uint64_t{1} << 32)) {
        error = "the binary placed at its base runs past the 32-bit address space";
        return false;
    }
    CIntelHexWriter writer(builder);
    std::vector<uint8_t> piece;
    if (!WritePieces(file, 0, file.Size(), base, writer, piece, error))
        return false;
    // A raw binary names no entry address, so no start record is written.
    writer.End(0);
    return true;
}

} // namespace tarvel

#pragma once
// CHexSource: one engine's firmware, handed out one record at a time in binary form (byte
// count, address high, address low, type, data, checksum): an Intel HEX file read and checked
// once into a CFirmware, with the flash image's range and CRC computed at load, or a firmware of
// any format loaded by the one loader (firmware_load.h) and given with Use.
//
// Thread safety: Rewind, ReadRecord, Use and the swap of the firmware inside LoadPath hold the
// source's own lock, so the window thread and the engine's worker never move the cursor at the
// same time. The counters may be read from any thread. Two sources share nothing but the
// read-only firmware they may both use.

#include "core/image/firmware.h"
#include "core/image/hex_check.h"
#include "core/image/text_file.h"
#include "core/protocol/device_protocol.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarvel {

constexpr uint16_t LINE_BUFFER_SIZE = 1000;
constexpr int LINE_COUNT_PIECE = 255; // line counting reads pieces of at most 254 characters
// Record lines are read at most 994 characters at a time, NUL included in the limit; the bytes
// of such a line fit RECORD_BYTES_MAX. Programming and the image builder read them alike.
constexpr uint16_t RECORD_LINE_LIMIT = 995;
constexpr uint16_t RECORD_BYTES_MAX = (RECORD_LINE_LIMIT - 2) / 2; // 496

// Converts hexadecimal digit pairs of text into bytes until a pair meets the terminating NUL.
// A pair reads as "%x" reads "0x" and the two characters: a non-digit second character ends the
// number (so "A\n" gives 0x0A); a pair that does not begin with a digit gives 0. Returns the
// number of pairs converted; destination must hold strlen(text) / 2 bytes.
uint16_t HexToBytes(const char* text, uint8_t* destination);

class CHexSource {
public:
    CHexSource() = default;
    CHexSource(const CHexSource&) = delete;
    CHexSource& operator=(const CHexSource&) = delete;
    ~CHexSource();

    // Opens path, counts its lines, checks its records and keeps them with the image's range and
    // CRC. False when the file did not open or holds a damaged record (none is open then;
    // Check() tells what is wrong).
    bool LoadPath(const std::string& path);
    // The same for a file opened already (FileOpenForReading), which the source then owns.
    bool LoadOpened(const std::string& path, FileHandle file);
    // Uses a firmware loaded elsewhere (shared, never copied); the cursor is at its end.
    void Use(FirmwarePtr firmware);
    // The firmware in use; null when none is open.
    FirmwarePtr Firmware() const;

    // Back to the first line; m_recordsRead = 0. False when no file is open.
    bool Rewind();

    // Reads the next record line (at most lineLimit - 1 characters of it, lineLimit <= 1000) and
    // stores its binary form at destination, which holds (lineLimit - 2) / 2 bytes. Lines that
    // are not records (blank, comments) are skipped, whatever their length. Returns the bytes
    // stored; 0 only at the end of the file.
    uint16_t ReadRecord(uint8_t* destination, uint16_t lineLimit);

    // The range that the file's data records cover in the flash image and its CRC, which it
    // also returns; computed at load (see CFirmware). Only data inside 0x9D000000..0x9D4FFFFF
    // counts (a record of no bytes counts with its address); the range never reaches past the
    // window. With no data in the window: start 0x9D000000, length 0, CRC 0. With no file open:
    // all three 0.
    uint16_t BuildImage(uint32_t& start, uint32_t& length, uint16_t& crc) const;

    bool IsOpen() const;
    // Keep a sealed private copy of the file on load, whose descriptor a child process can be
    // given to read the bytes that were checked (see CTextFile).
    void SetSnapshot(bool always) { m_file.SetSnapshot(always); }
    // Keep the records for programming (the default); without, a load computes only the
    // image's range, CRC and counts (Rewind finds no record then).
    void SetKeepRecords(bool keep) { m_keepRecords = keep; }
    // Compute the image's SHA-256 on load (the default; see CFirmwareBuilder::DigestImage).
    void SetDigestImage(bool digest) { m_digestImage = digest; }
    // The SHA-256 of the file, for the firmware's part (see CFirmwareBuilder::SetFileSha256).
    void SetFileSha256(std::string sha256) { m_fileSha256 = std::move(sha256); }
    // The descriptor the file is read from (its sealed snapshot, where one was made); -1 when
    // none is open. A child process given it reads the same bytes.
    FileHandle Descriptor() const { return m_file.Descriptor(); }
    // Why the last file did not open ("No such file or directory"); "" when it opened.
    const char* OpenError() const { return m_file.ErrorText(); }
    // The record check of the last file that opened in LoadFile.
    const HexCheck& Check() const { return m_check; }
    const std::string& Path() const { return m_path; }
    int32_t LineCount() const { return m_lineCount.load(std::memory_order_relaxed); }
    int32_t RecordsRead() const { return m_recordsRead.load(std::memory_order_relaxed); }

private:
    // Reads the open m_file once: counts its lines, checks its records and builds the firmware.
    bool OpenCountAndCheck(FileHandle opened);
    int32_t ReadLines(CFirmwareBuilder& builder);
    void NoteSkippedLine(uint32_t lineNumber, const char* text, size_t length);
    static void TruncatedAtEnd(const char* text, size_t length, HexFault& fault);

    mutable std::mutex m_mutex; // guards m_firmware and m_cursor
    std::string m_path;
    CTextFile m_file;
    FirmwarePtr m_firmware;
    size_t m_cursor = 0; // offset of the next record in m_firmware
    std::string m_fileSha256;
    bool m_keepRecords = true;
    bool m_digestImage = true;
    std::atomic<int32_t> m_lineCount{0};
    std::atomic<int32_t> m_recordsRead{0};
    HexCheck m_check;
};

} // namespace tarvel

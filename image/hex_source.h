#pragma once
// CHexSource: the firmware file in the Intel HEX format, handed out one record at a time in
// binary form (byte count, address high, address low, type, data, checksum), and the flash image
// with its range and CRC built from the same file.
//
// Thread safety: Rewind, ReadRecord, BuildImage and the swap of the file inside LoadFile hold one
// process-wide lock (they share g_lineBuffer and g_flashImage), so the window thread and the
// engine's worker never read the stream at the same time. The file dialog is shown without the
// lock. The counters may be read from any thread.

#include "image/text_file.h"
#include "platform/file_chooser.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr uint16_t LINE_BUFFER_SIZE = 1000;
constexpr int LINE_COUNT_PIECE = 255; // line counting reads pieces of at most 254 characters
constexpr int IMAGE_LINE_LIMIT = 255; // the image builder reads lines of at most 254 characters
constexpr const char* HEX_FILE_FILTER = "Hex File (*.hex)|*.hex|";

constexpr uint32_t FLASH_IMAGE_BASE = 0x9D000000;
constexpr uint32_t FLASH_IMAGE_SIZE = 0x500000;
constexpr uint32_t FLASH_IMAGE_END = FLASH_IMAGE_BASE + FLASH_IMAGE_SIZE; // one past the last
constexpr uint32_t BOOT_FLASH_BASE = 0x9FC00000;
constexpr uint32_t IMAGE_RECORD_BUFFER_SIZE = 256;

// The line just read by ReadRecord or the image builder.
extern char g_lineBuffer[LINE_BUFFER_SIZE];
// The device's program flash 0x9D000000..0x9D4FFFFF as the loaded file fills it; 0xFF where
// no record writes.
extern uint8_t g_flashImage[FLASH_IMAGE_SIZE];

// Guards g_lineBuffer, g_flashImage and the stream of every CHexSource.
std::mutex& HexSourceMutex();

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

    // The dialog LoadFile shows; without one, LoadFile answers as if cancelled.
    void SetFileChooser(CFileChooser* chooser) { m_chooser = chooser; }

    // Lets the user choose a file, opens it and counts its lines. False when the dialog was
    // cancelled (the old file stays in use) or the chosen file did not open (none is open then).
    bool LoadFile();

    // Back to the first line; m_recordsRead = 0. False when no file is open.
    bool Rewind();

    // Reads the next line (at most lineLimit - 1 characters, lineLimit <= 1000) and, if it
    // begins with ':', stores its binary form at destination, which holds (lineLimit - 2) / 2
    // bytes. Returns the bytes stored; 0 at end of file or for a line that is not a record.
    uint16_t ReadRecord(uint8_t* destination, uint16_t lineLimit);

    // Lays the file's data records into g_flashImage and returns the range they cover and its
    // CRC, which it also returns. Only data inside 0x9D000000..0x9D4FFFFF is laid or counted; the
    // range never reaches past the window. With no data in the window: start 0x9D000000, length
    // 0, CRC 0. With no file open: all three 0.
    uint16_t BuildImage(uint32_t& start, uint32_t& length, uint16_t& crc);

    bool IsOpen() const;
    const std::string& Path() const { return m_path; }
    int32_t LineCount() const { return m_lineCount.load(std::memory_order_relaxed); }
    int32_t RecordsRead() const { return m_recordsRead.load(std::memory_order_relaxed); }

private:
    bool OpenAndCount();

    std::string m_path;
    CTextFile m_file;
    std::atomic<int32_t> m_lineCount{0};
    std::atomic<int32_t> m_recordsRead{0};
    CFileChooser* m_chooser = nullptr;
};

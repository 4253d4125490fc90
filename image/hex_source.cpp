/*
 * Turns the lines of a hex file that begin with ':' into bytes, one line a call. LoadFile opens
 * the chosen file and counts its lines, which leaves the stream at its end, so Rewind must come
 * before the first ReadRecord. The stream and the shared line buffer are used under
 * HexSourceMutex, which is not recursive: a caller that holds it must not call these public
 * methods.
 */
#include "image/hex_source.h"

#include <cstring>

char g_lineBuffer[LINE_BUFFER_SIZE];

std::mutex& HexSourceMutex() {
    static std::mutex mutex;
    return mutex;
}

namespace {

// Cannot clash with a digit's value, which is at most 15.
constexpr uint8_t NOT_HEX = 0xFF;

struct HexDigitTable {
    uint8_t value[256];
    constexpr HexDigitTable() : value() {
        for (int c = 0; c < 256; ++c)
            value[c] = NOT_HEX;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<uint8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<uint8_t>(c - 'a' + 10);
    }
};

constexpr HexDigitTable HEX_DIGITS;

} // namespace

uint16_t HexToBytes(const char* text, uint8_t* destination) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    uint16_t count = 0;
    // p[1] is read only when p[0] is not the NUL, and a lone last character is dropped: "1FF\n"
    // gives 0x1F and 0x0F, "1F\n" just 0x1F.
    while (p[0] != 0 && p[1] != 0) {
        uint8_t high = HEX_DIGITS.value[p[0]];
        uint8_t low = HEX_DIGITS.value[p[1]];
        uint8_t byte;
        if (high == NOT_HEX)
            byte = 0;
        else if (low == NOT_HEX)
            byte = high;
        else
            byte = static_cast<uint8_t>(high << 4 | low);
        destination[count++] = byte;
        p += 2;
    }
    return count;
}

CHexSource::~CHexSource() {
    std::lock_guard lock(HexSourceMutex());
    m_file.Close();
}

bool CHexSource::IsOpen() const {
    std::lock_guard lock(HexSourceMutex());
    return m_file.IsOpen();
}

bool CHexSource::LoadFile() {
    std::string chosen;
    if (!m_chooser || !m_chooser->ChooseOpenFile(HEX_FILE_FILTER, chosen))
        return false;
    std::lock_guard lock(HexSourceMutex());
    m_path = std::move(chosen);
    m_file.Close();
    return OpenAndCount();
}

// The caller holds the lock. A line of 600 characters counts as three pieces: 254, 254 and 92.
bool CHexSource::OpenAndCount() {
    if (!m_file.Open(m_path.c_str()))
        return false;
    char piece[LINE_COUNT_PIECE];
    int32_t lines = 0;
    while (m_file.ReadPiece(piece, sizeof piece) > 0)
        ++lines;
    m_lineCount.store(lines, std::memory_order_relaxed);
    return true;
}

bool CHexSource::Rewind() {
    std::lock_guard lock(HexSourceMutex());
    if (!m_file.Rewind())
        return false;
    m_recordsRead.store(0, std::memory_order_relaxed);
    return true;
}

uint16_t CHexSource::ReadRecord(uint8_t* destination, uint16_t lineLimit) {
    // Keeps ReadPiece, which also writes a NUL, within g_lineBuffer.
    if (lineLimit > LINE_BUFFER_SIZE)
        lineLimit = LINE_BUFFER_SIZE;
    if (lineLimit < 2)
        return 0;
    std::lock_guard lock(HexSourceMutex());
    if (!m_file.IsOpen() || m_file.AtEnd())
        return 0;
    if (m_file.ReadPiece(g_lineBuffer, lineLimit) == 0)
        return 0;
    // The line is used up all the same: the next call reads on after it.
    if (g_lineBuffer[0] != ':')
        return 0;
    uint16_t n = HexToBytes(g_lineBuffer + 1, destination);
    m_recordsRead.fetch_add(1, std::memory_order_relaxed);
    return n;
}

#include "image/text_file.h"

#include <cstdio>
#include <cstring>

namespace tarvel {

namespace {

constexpr unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};

} // namespace

bool CTextFile::Fail(const char* text) {
    std::snprintf(m_error, sizeof m_error, "%s", text);
    return false;
}

bool CTextFile::Open(const char* path) {
    Close();
    m_error[0] = '\0';
    FileHandle file = FileOpenForReading(path, m_snapshotAlways, m_error, sizeof m_error);
    if (file == NO_FILE)
        return false;
    m_fd = file;
    if (!Rewind()) {
        Close();
        return Fail("cannot go back to the start of the file");
    }
    return true;
}

void CTextFile::Close() {
    if (m_fd != NO_FILE)
        FileClose(m_fd);
    m_fd = NO_FILE;
    m_eof = false;
    m_atStart = false;
    m_heldCarriageReturn = false;
    m_pos = m_end = 0;
}

bool CTextFile::Rewind() {
    if (m_fd == NO_FILE || !FileRewind(m_fd))
        return false;
    m_eof = false;
    m_atStart = true;
    m_heldCarriageReturn = false;
    m_pos = m_end = 0;
    return true;
}

// Reads the next raw chunk and drops every CR that stands before an LF. A CR at the very end
// of a chunk is held back until the next chunk shows what follows it.
bool CTextFile::Refill() {
    m_pos = 0;
    m_end = 0;
    size_t start = 0;
    if (m_heldCarriageReturn) {
        m_buffer[0] = '\r';
        start = 1;
        m_heldCarriageReturn = false;
    }
    long got = FileRead(m_fd, m_buffer + start, BUFFER_SIZE - start);
    if (got <= 0) {
        m_end = start; // a held CR at the end of the file is an ordinary character
        return m_end > 0;
    }
    size_t raw = start + static_cast<size_t>(got);
    if (m_atStart) {
        // A regular file gives its first bytes in one read: a mark is never split.
        m_atStart = false;
        if (raw >= 3 && std::memcmp(m_buffer, BYTE_ORDER_MARK, 3) == 0) {
            std::memmove(m_buffer, m_buffer + 3, raw - 3);
            raw -= 3;
            if (raw == 0)
                return Refill();
        }
    }
    if (m_buffer[raw - 1] == '\r') {
        m_heldCarriageReturn = true;
        --raw;
    }
    char* out = static_cast<char*>(std::memchr(m_buffer, '\r', raw));
    if (out) {
        const char* in = out;
        const char* last = m_buffer + raw;
        while (in < last) {
            if (*in == '\r' && in + 1 < last && in[1] == '\n') {
                ++in;
                continue;
            }
            *out++ = *in++;
        }
        raw = static_cast<size_t>(out - m_buffer);
    }
    m_end = raw;
    if (m_end == 0)
        return Refill(); // the chunk was a lone held CR; read on
    return true;
}

size_t CTextFile::ReadPiece(char* dest, size_t limit) {
    if (limit == 0)
        return 0;
    size_t n = 0;
    size_t max = limit - 1;
    while (n < max) {
        if (m_pos == m_end && (m_fd == NO_FILE || !Refill())) {
            m_eof = true;
            break;
        }
        size_t take = m_end - m_pos;
        if (take > max - n)
            take = max - n;
        const char* from = m_buffer + m_pos;
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', take));
        if (lf)
            take = static_cast<size_t>(lf - from) + 1;
        std::memcpy(dest + n, from, take);
        n += take;
        m_pos += take;
        if (lf)
            break;
    }
    dest[n] = '\0';
    return n;
}

} // namespace tarvel

#include "core/image/text_file.h"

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
    return Adopt(file);
}

bool CTextFile::Adopt(FileHandle file) {
    Close();
    m_error[0] = '\0';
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
    m_heldCarriageReturns = 0;
    m_ordinaryCarriageReturns = 0;
    m_pos = m_end = 0;
}

bool CTextFile::Rewind() {
    if (m_fd == NO_FILE || !FileRewind(m_fd))
        return false;
    m_eof = false;
    m_atStart = true;
    m_heldCarriageReturns = 0;
    m_ordinaryCarriageReturns = 0;
    m_pos = m_end = 0;
    return true;
}

// Reads the next raw chunk and drops every run of CRs that stands before an LF (CR LF, and
// CR CR LF from a file converted twice, end a line alike). A run of CRs at the very end of a
// chunk is held back, as a count, until a later chunk shows what follows it: an LF drops it,
// anything else (or the end of the file) gives it back as ordinary characters, which ReadPiece
// hands out before the chunk.
bool CTextFile::Refill() {
    m_pos = 0;
    m_end = 0;
    for (;;) {
        long got = FileRead(m_fd, m_buffer, BUFFER_SIZE);
        if (got <= 0) {
            m_ordinaryCarriageReturns += m_heldCarriageReturns;
            m_heldCarriageReturns = 0;
            return m_ordinaryCarriageReturns > 0;
        }
        size_t raw = static_cast<size_t>(got);
        if (m_atStart) {
            // A regular file gives its first bytes in one read: a mark is never split.
            m_atStart = false;
            if (raw >= 3 && std::memcmp(m_buffer, BYTE_ORDER_MARK, 3) == 0) {
                std::memmove(m_buffer, m_buffer + 3, raw - 3);
                raw -= 3;
                if (raw == 0)
                    continue;
            }
        }
        if (m_heldCarriageReturns > 0) {
            size_t lead = 0;
            while (lead < raw && m_buffer[lead] == '\r')
                ++lead;
            if (lead == raw) { // the run goes on past this chunk
                m_heldCarriageReturns += raw;
                continue;
            }
            if (m_buffer[lead] != '\n')
                m_ordinaryCarriageReturns = m_heldCarriageReturns;
            m_heldCarriageReturns = 0;
        }
        while (raw > 0 && m_buffer[raw - 1] == '\r') {
            ++m_heldCarriageReturns;
            --raw;
        }
        char* out = static_cast<char*>(std::memchr(m_buffer, '\r', raw));
        if (out) {
            const char* in = out;
            const char* last = m_buffer + raw; // never a CR: trailing ones are held
            while (in < last) {
                if (*in != '\r') {
                    *out++ = *in++;
                    continue;
                }
                const char* run = in;
                while (*run == '\r')
                    ++run;
                if (*run != '\n')
                    while (in < run)
                        *out++ = *in++;
                in = run;
            }
            raw = static_cast<size_t>(out - m_buffer);
        }
        m_end = raw;
        if (m_end > 0 || m_ordinaryCarriageReturns > 0)
            return true;
    }
}

size_t CTextFile::ReadPiece(char* dest, size_t limit) {
    if (limit == 0)
        return 0;
    size_t n = 0;
    size_t max = limit - 1;
    while (n < max) {
        if (m_ordinaryCarriageReturns > 0) { // CRs of a run that no LF followed
            size_t take = m_ordinaryCarriageReturns < max - n ? m_ordinaryCarriageReturns : max - n;
            std::memset(dest + n, '\r', take);
            n += take;
            m_ordinaryCarriageReturns -= take;
            continue;
        }
        if (m_pos == m_end && (m_fd == NO_FILE || !Refill())) {
            m_eof = true;
            break;
        }
        if (m_pos == m_end)
            continue; // the refill gave back only ordinary CRs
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

size_t CTextFile::NextPiece(char* dest, size_t limit, const char*& line) {
    if (limit > 1 && m_ordinaryCarriageReturns == 0 && m_pos < m_end) {
        const size_t max = limit - 1;
        const size_t take = m_end - m_pos < max ? m_end - m_pos : max;
        const char* from = m_buffer + m_pos;
        const char* lf = static_cast<const char*>(std::memchr(from, '\n', take));
        if (lf || take == max) {
            const size_t n = lf ? static_cast<size_t>(lf - from) + 1 : max;
            m_pos += n;
            line = from;
            return n;
        }
    }
    line = dest;
    return ReadPiece(dest, limit);
}

} // namespace tarvel

#include "image/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvel {

namespace {

constexpr unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};

bool IsSealed(int fd) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_WRITE) != 0;
}

// A private file in memory (or an unlinked temporary file where that is not to be had).
int AnonymousFile() {
    int fd = ::memfd_create("tarvel-hex-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0)
        return fd;
    const char* folder = std::getenv("TMPDIR");
    char path[4096];
    std::snprintf(path, sizeof path, "%s/tarvel-hex-XXXXXX", folder && *folder ? folder : "/tmp");
    fd = ::mkostemp(path, O_CLOEXEC);
    if (fd >= 0)
        ::unlink(path);
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool CTextFile::Fail(const char* text) {
    std::snprintf(m_error, sizeof m_error, "%s", text);
    return false;
}

bool CTextFile::Open(const char* path) {
    Close();
    m_error[0] = '\0';
    bool standardInput = std::strcmp(path, "-") == 0;
    if (standardInput && ::isatty(STDIN_FILENO) == 1)
        return Fail("standard input is a terminal: give the file's name, or send it through a "
                    "pipe");
    int fd = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        return Fail(std::strerror(error));
    }
    if (S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        ::close(fd);
        return Fail(S_ISDIR(st.st_mode) ? "Is a directory" : "a device node, not a file");
    }
    bool regular = S_ISREG(st.st_mode);
    if (!regular || (m_snapshotAlways && !IsSealed(fd))) {
        // Read it once, whole, into a sealed private copy.
        int copy = AnonymousFile();
        if (copy < 0) {
            int error = errno;
            ::close(fd);
            return Fail(std::strerror(error));
        }
        uint64_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, m_buffer, BUFFER_SIZE);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (n > 0 && !WriteAll(copy, m_buffer, static_cast<size_t>(n)))) {
                int error = errno;
                ::close(fd);
                ::close(copy);
                return Fail(std::strerror(error));
            }
            if (n == 0)
                break;
            total += static_cast<uint64_t>(n);
            if (total > TEXT_FILE_SNAPSHOT_LIMIT) {
                ::close(fd);
                ::close(copy);
                return Fail("larger than 256 MiB, not a firmware file");
            }
        }
        ::close(fd);
        ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        fd = copy;
    }
    m_fd = fd;
    if (!Rewind()) {
        Close();
        return Fail(std::strerror(errno));
    }
    return true;
}

void CTextFile::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_eof = false;
    m_atStart = false;
    m_heldCarriageReturn = false;
    m_pos = m_end = 0;
}

bool CTextFile::Rewind() {
    if (m_fd < 0)
        return false;
    if (::lseek(m_fd, 0, SEEK_SET) < 0)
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
    ssize_t got;
    do {
        got = ::read(m_fd, m_buffer + start, BUFFER_SIZE - start);
    } while (got < 0 && errno == EINTR);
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
        if (m_pos == m_end && (m_fd < 0 || !Refill())) {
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

// The serial number counter on POSIX: flock on the lock file; write, fsync, rename and fsync of
// the folder for the counter.

#include "core/session/serial_counter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace tarvel {

bool CCounterLock::Acquire(const std::string& path, int waitMs, std::string& error) {
    Release();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot lock the serial number file: " + path + ": " + std::strerror(errno);
        return false;
    }
    for (int waited = 0;; waited += 20) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock the serial number file: " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (waited >= waitMs) {
            error = "the serial number file is held by another run for more than " +
                    std::to_string(waitMs / 1000) + " s (" + path + ")";
            ::close(fd);
            return false;
        }
        struct timespec pause {
            0, 20 * 1000 * 1000
        };
        ::nanosleep(&pause, nullptr);
    }
    m_handle = fd;
    return true;
}

// Can be called again without harm, as -1 marks that nothing is held. The lock file itself is left
// in place.
void CCounterLock::Release() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle)); // releases the flock
    m_handle = -1;
}

bool ReadCounterFile(const std::string& path, std::string& text, bool& missing,
                     std::string& error) {
    missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        error = "cannot read the serial number file '" + path + "': " + std::strerror(errno);
        return false;
    }
    char buffer[64];
    text.clear();
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read the serial number file '" + path + "': " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 64) // a counter is one number
            break;
    }
    ::close(fd);
    return true;
}

bool ReplaceCounterFile(const std::string& path, const std::string& text, std::string& error) {
    const std::string temporary = path + ".tmp";
    auto fail = [&](const char* what) {
        error = std::string("cannot ") + what + " the serial number file '" + path +
                "': " + std::strerror(errno);
        return false;
    };
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("write");
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int reason = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = reason;
            return fail("write");
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int reason = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = reason;
        return fail("flush");
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int reason = errno;
        ::unlink(temporary.c_str());
        errno = reason;
        return fail("replace");
    }
    // The rename itself reaches the disk with its folder.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace tarvel

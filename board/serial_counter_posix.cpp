// The serial number counter on POSIX: flock on the lock file; write, fsync, rename and fsync of
// the folder for the counter.

#include "board/serial_counter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tarvel {

bool ResolveCounterPath(const std::string& path, std::string& real, std::string& error) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        real = path; // made at the first number, in a folder that must be there
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        struct stat place {};
        if (::stat(folder.c_str(), &place) != 0 || !S_ISDIR(place.st_mode)) {
            error = CounterFolderMissing(path, folder);
            return false;
        }
        return true;
    }
    real = path;
    if (S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) {
            error = "the serial number file '" + path +
                    "' is a symbolic link to nothing: " + std::strerror(errno);
            return false;
        }
        real = resolved;
        std::free(resolved);
    }
    struct stat file {};
    if (::stat(real.c_str(), &file) != 0) {
        error = "cannot read the serial number file '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(file.st_mode)) {
        error = "the serial number file '" + path + "' is not a plain file";
        return false;
    }
    if (file.st_nlink > 1) {
        error = "the serial number file '" + path + "' has " + std::to_string(file.st_nlink) +
                " names (hard links): replacing it would part them, so that each name counts on "
                "its own; keep one name, or a symbolic link to it";
        return false;
    }
    return true;
}

bool CCounterLock::Acquire(const std::string& path, const std::string& counter, int waitMs,
                           std::string& error) {
    Release();
    // Made with the counter's mode and group, so that all who share the counter can lock it; a
    // lock is taken on a file open for reading.
    struct stat owner {};
    const bool counterSeen = ::stat(counter.c_str(), &owner) == 0;
    const mode_t mode = counterSeen ? (owner.st_mode & 0666) | 0400 : 0644;
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        if (counterSeen) {
            if (::fchown(fd, static_cast<uid_t>(-1), owner.st_gid) != 0) {
                // not a member of the counter's group: the lock stays in one's own
            }
            ::fchmod(fd, mode); // past the umask
        }
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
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
    char buffer[512];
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
        if (text.size() > COUNTER_TEXT_MOST) // more than one number: refused as such
            break;
    }
    ::close(fd);
    return true;
}

bool ReplaceCounterFile(const std::string& path, const std::string& text, std::string& error) {
    std::string name = path + ".tmp-XXXXXX";
    auto fail = [&](const char* what) {
        error = std::string("cannot ") + what + " the serial number file '" + path +
                "': " + std::strerror(errno);
        return false;
    };
    int fd = ::mkostemp(name.data(), O_CLOEXEC); // a name no other file has
    if (fd < 0)
        return fail("write");
    const std::string temporary = name;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // another's counter: the new file is one's own, with the counter's mode
        }
        ::fchmod(fd, old.st_mode & 07777);
    } else {
        ::fchmod(fd, 0644);
    }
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

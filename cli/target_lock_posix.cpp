// The host lock on POSIX: flock on a file under /run/lock or the temporary folder.

#include "cli/target_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvel {

std::string LockFolder() {
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/run/lock", W_OK) == 0)
        return "/run/lock/";
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/";
}

bool CTargetLock::Acquire(const std::string& identity, std::string& error) {
    Release();
    std::string path = PathOf(identity);
    // Shared folders are writable by all: never follow a link planted there.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) // made by another user: a lock needs no write access
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot take the lock " + path + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0666); // other users' runs must be able to take it after this one
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int reason = errno;
        char text[32] = "";
        ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        ::close(fd);
        if (reason != EWOULDBLOCK) {
            error = "cannot take the lock " + path + ": " + std::strerror(reason);
            return false;
        }
        long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        error = HeldBy(pid);
        return false;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(n), 0) < 0) {
        // The pid is a courtesy to the next process; the lock holds without it.
    }
    m_lock = fd;
    return true;
}

void CTargetLock::Release() {
    if (m_lock >= 0)
        ::close(static_cast<int>(m_lock)); // closing the last descriptor releases the lock
    m_lock = -1;
}

} // namespace tarvel

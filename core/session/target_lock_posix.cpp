// The host lock on POSIX: flock on a file under /run/lock, or, on a system without that folder,
// under a shared folder in /tmp. Which folder depends on the system alone, never on the user, so
// that every user's runs meet at one lock.

#include "core/session/target_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvel {

namespace {

constexpr const char* RUN_LOCK = "/run/lock";
constexpr const char* SHARED_TMP = "/tmp";

bool IsFolder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string SharedLockFolder(const std::string& base) {
    std::string folder = base + "/tarvel-lock";
    if (::mkdir(folder.c_str(), 01777) == 0)
        ::chmod(folder.c_str(), 01777); // the umask took bits away
    struct stat st {};
    // A folder every user can make locks in, and nobody can take away from another (sticky);
    // never a link planted in its place.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 01777) != 01777)
        return "";
    return folder + "/";
}

std::string LockFolder() {
    if (IsFolder(RUN_LOCK))
        return std::string(RUN_LOCK) + "/";
    return SharedLockFolder(SHARED_TMP);
}

bool CTargetLock::Acquire(const std::string& identity, std::string& error) {
    Release();
    m_held = false;
    const std::string folder = LockFolder();
    if (folder.empty()) {
        error = std::string("cannot take the device's lock: there is no ") + RUN_LOCK + " and " +
                SHARED_TMP +
                "/tarvel-lock is not a folder every user can make locks in (mode 1777)";
        return false;
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        // Another folder would be a lock the others never see: two runs on one device.
        error = "cannot take the device's lock: " + folder.substr(0, folder.size() - 1) +
                ", where every user's tarvel-flash locks its devices, is not writable for this "
                "user: make it writable for all (mode 1777, as most systems have it) or add the "
                "user to its group";
        return false;
    }
    std::string path = PathOf(identity);
    // A lock file is removed by the process that holds it when it is done: whoever opened it
    // before that must find it gone and take the new one. A few turns at most.
    for (int attempt = 0; attempt < 8; ++attempt) {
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
            error = HeldBy(pid, static_cast<long>(::getpid()));
            m_held = true;
            return false;
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd); // removed (or replaced) while we waited for it
            continue;
        }
        char text[32];
        int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(n), 0) < 0) {
            // The pid is a courtesy to the next process; the lock holds without it.
        }
        m_lock = fd;
        m_path = path;
        return true;
    }
    error = "cannot take the lock " + path + ": it keeps being replaced";
    return false;
}

void CTargetLock::Release() {
    if (m_lock >= 0) {
        // Removed while held, so no lock file outlives its run (or its device); where another
        // user's file cannot be removed, it stays for the next run.
        ::unlink(m_path.c_str());
        ::close(static_cast<int>(m_lock)); // closing the last descriptor releases the lock
    }
    m_lock = -1;
    m_path.clear();
}

} // namespace tarvel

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

namespace {

std::string LockFolder() {
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/run/lock", W_OK) == 0)
        return "/run/lock";
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

} // namespace

std::string CTargetLock::PathOf(const std::string& identity) {
    // Every byte outside [A-Za-z0-9.-] is written %XX, so two identities never share a file.
    std::string name;
    char hex[4];
    for (unsigned char c : identity) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-') {
            name += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    if (name.size() > 200) { // file names end at 255 bytes: keep the start and a hash
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : identity)
            hash = (hash ^ c) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, 180) + "~" + tail;
    }
    return LockFolder() + "/tarvel-flash." + name + ".lock";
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
        error = "another tarvel-flash";
        if (pid > 0)
            error += " (process " + std::to_string(pid) + ")";
        error += " is using this device; wait for it to finish, or stop it";
        return false;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(n), 0) < 0) {
        // The pid is a courtesy to the next process; the lock holds without it.
    }
    m_fd = fd;
    return true;
}

void CTargetLock::Release() {
    if (m_fd >= 0)
        ::close(m_fd); // closing the last descriptor releases the lock
    m_fd = -1;
}

} // namespace tarvel

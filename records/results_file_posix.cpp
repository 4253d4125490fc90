// The results file on POSIX: O_APPEND (read too, for the last byte), flock around each line,
// fdatasync before it returns.

#include "records/results_file.h"

#include "core/image/file_access.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tarvel {

bool CResultsFile::Open(const std::string& path, std::string& error) {
    Close();
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a plain file";
        ::close(fd);
        return false;
    }
    m_handle = fd;
    m_path = path;
    return true;
}

bool CResultsFile::Append(const std::string& line, std::string& error) {
    const int fd = static_cast<int>(m_handle);
    // Another writer holds the lock for one line and its flush: a short wait, bounded.
    for (int waited = 0;; waited += 10) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
        if (waited >= m_lockWaitMs) {
            error = "another run has held its lock for more than " + LockWaitText(m_lockWaitMs);
            return false;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // The file its name names now, still: a line written to a file removed or replaced would be
    // kept nowhere anyone looks.
    struct stat info {
    }, named{};
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0 || ::stat(m_path.c_str(), &named) != 0 ||
        named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
        error = RESULTS_FILE_GONE;
        ::flock(fd, LOCK_UN);
        return false;
    }
    bool ok = true;
    // A line a killed writer left without its end is closed first, so that this one stands on
    // a line of its own.
    char last = '\n';
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1)
        last = '\n';
    if (last != '\n')
        ok = FileWriteAll(fd, "\n", 1);
    ok = ok && FileWriteAll(fd, line.data(), line.size()) && ::fdatasync(fd) == 0;
    if (!ok)
        error = std::strerror(errno ? errno : EIO);
    ::flock(fd, LOCK_UN);
    return ok;
}

void CResultsFile::Close() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
    m_handle = -1;
    m_path.clear();
}

} // namespace tarvel

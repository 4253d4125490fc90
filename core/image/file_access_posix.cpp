// File reading on POSIX: descriptors, and snapshots in sealed memory files.

#include "core/image/file_access.h"

#include "core/image/text_file.h"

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

// Only a seal against writing counts. Files that cannot carry seals make fcntl return -1, which
// reads as not sealed, so FileOpenForReading copies them when a snapshot is asked for.
bool IsSealed(int fd) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_WRITE) != 0;
}

// A private file in memory (or an unlinked temporary file where that is not to be had).
int AnonymousFile() {
    // MFD_ALLOW_SEALING is what lets the seals be added later, once the bytes are in; a memory
    // file made without it refuses them.
    int fd = ::memfd_create("tarvel-hex-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0)
        return fd;
    // An unset and an empty TMPDIR both lead to /tmp. The trailing XXXXXX is replaced by mkostemp
    // with a name not yet in use.
    const char* folder = std::getenv("TMPDIR");
    char path[4096];
    std::snprintf(path, sizeof path, "%s/tarvel-hex-XXXXXX", folder && *folder ? folder : "/tmp");
    fd = ::mkostemp(path, O_CLOEXEC);
    // The name goes at once while the open descriptor keeps the bytes; the system frees them when
    // the last descriptor is closed.
    if (fd >= 0)
        ::unlink(path);
    return fd;
}

FileHandle Fail(char* error, size_t size, const char* text) {
    std::snprintf(error, size, "%s", text);
    return NO_FILE;
}

// Reads all of fd into a sealed snapshot; closes fd.
FileHandle Snapshot(int fd, char* error, size_t errorSize) {
    int copy = AnonymousFile();
    if (copy < 0) {
        int reason = errno;
        ::close(fd);
        return Fail(error, errorSize, std::strerror(reason));
    }
    static thread_local char chunk[1 << 16];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !FileWriteAll(copy, chunk, static_cast<size_t>(n)))) {
            int reason = errno;
            ::close(fd);
            ::close(copy);
            return Fail(error, errorSize, std::strerror(reason));
        }
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        if (total > TEXT_FILE_SNAPSHOT_LIMIT) {
            ::close(fd);
            ::close(copy);
            return Fail(error, errorSize, "larger than 256 MiB, not a firmware file");
        }
    }
    ::close(fd);
    ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return copy;
}

} // namespace

FileHandle FileOpenForReading(const char* path, bool snapshotAlways, char* error, size_t errorSize,
                              FileOpenFailure* kind) {
    FileOpenFailure ignored;
    FileOpenFailure& failure = kind ? *kind : ignored;
    failure = FileOpenFailure::Other;
    bool standardInput = std::strcmp(path, "-") == 0;
    if (standardInput && ::isatty(STDIN_FILENO) == 1)
        return Fail(error, errorSize,
                    "standard input is a terminal: give the file's name, or send it through a "
                    "pipe");
    int fd = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                           : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int reason = errno;
        if (reason == ENOENT || reason == ENOTDIR)
            failure = FileOpenFailure::NotFound;
        else if (reason == EACCES || reason == EPERM)
            failure = FileOpenFailure::NoAccess;
        return Fail(error, errorSize, std::strerror(reason));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int reason = errno;
        ::close(fd);
        return Fail(error, errorSize, std::strerror(reason));
    }
    if (S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        ::close(fd);
        return Fail(error, errorSize,
                    S_ISDIR(st.st_mode) ? "Is a directory" : "a device node, not a file");
    }
    if (!S_ISREG(st.st_mode) || (snapshotAlways && !IsSealed(fd))) {
        FileHandle copy = Snapshot(fd, error, errorSize);
        if (copy != NO_FILE)
            failure = FileOpenFailure::None;
        return copy;
    }
    failure = FileOpenFailure::None;
    return fd;
}

FileHandle FileFromBytes(const char* data, size_t size, char* error, size_t errorSize) {
    int copy = AnonymousFile();
    if (copy < 0 || !FileWriteAll(copy, data, size) || ::lseek(copy, 0, SEEK_SET) != 0) {
        int reason = errno;
        if (copy >= 0)
            ::close(copy);
        return Fail(error, errorSize, std::strerror(reason));
    }
    ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return copy;
}

long FileRead(FileHandle file, char* buffer, size_t size) {
    ssize_t got;
    do {
        got = ::read(static_cast<int>(file), buffer, size);
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

// pread leaves the descriptor's position alone, so a sequence of FileRead calls goes on
// undisturbed by reads made here.
long FileReadAt(FileHandle file, uint64_t offset, char* buffer, size_t size) {
    ssize_t got;
    do {
        got = ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return static_cast<long>(got);
}

bool FileRewind(FileHandle file) {
    return ::lseek(static_cast<int>(file), 0, SEEK_SET) == 0;
}

uint64_t FileSize(FileHandle file) {
    struct stat status {};
    if (::fstat(static_cast<int>(file), &status) != 0 || status.st_size < 0)
        return 0;
    return static_cast<uint64_t>(status.st_size);
}

void FileClose(FileHandle file) {
    ::close(static_cast<int>(file));
}

bool FileWriteAll(FileHandle file, const char* data, size_t size) {
    const int fd = static_cast<int>(file);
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

} // namespace tarvel

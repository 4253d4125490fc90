// File reading on Windows: wide-character paths from UTF-8, binary reads, and snapshots in
// temporary files that go away when closed.

#include "core/image/file_access.h"

#include "core/image/text_file.h"
#include "core/system/win32_text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tarvel {

namespace {

// A text longer than the buffer is cut, and snprintf still ends it with a zero as long as size is
// not 0.
FileHandle Fail(char* error, size_t size, const char* text) {
    std::snprintf(error, size, "%s", text);
    return NO_FILE;
}

FileHandle FailWith(char* error, size_t size, DWORD code) {
    return Fail(error, size, SystemErrorText(code).c_str());
}

// A private temporary file, deleted when closed; INVALID_HANDLE_VALUE on failure.
HANDLE TemporaryFile() {
    // GetTempFileNameW, given 0 as its number, picks an unused name and creates an empty file
    // under it. That is why the file is then opened with CREATE_ALWAYS and not CREATE_NEW, which
    // would fail on the existing name.
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0 ||
        ::GetTempFileNameW(folder, L"tvl", 0, path) == 0)
        return INVALID_HANDLE_VALUE;
    // Share mode 0 keeps others from opening the file while this handle is open, and
    // FILE_FLAG_DELETE_ON_CLOSE removes it with the last handle, even when the process ends early.
    return ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Reads all of source into a temporary file that is deleted when closed; closes source when
// ownSource. A disk file given as standard input may be shared with other processes (the workers
// of a run all read the run's one snapshot): it is read at offsets of its own, from its start,
// whatever the shared file position says.
FileHandle Snapshot(HANDLE source, bool ownSource, char* error, size_t errorSize) {
    const bool positional = ::GetFileType(source) == FILE_TYPE_DISK;
    HANDLE copy = TemporaryFile();
    if (copy == INVALID_HANDLE_VALUE) {
        // Taken before CloseHandle, which may change the thread's last error.
        DWORD code = ::GetLastError();
        if (ownSource)
            ::CloseHandle(source);
        return FailWith(error, errorSize, code);
    }
    static thread_local char chunk[1 << 16];
    uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        // total is both the count so far and the next offset: after one full chunk the read is
        // made at 65536. Pipes have no offsets and get nullptr instead, which reads them in order.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(total);
        at.OffsetHigh = static_cast<DWORD>(total >> 32);
        if (!::ReadFile(source, chunk, sizeof chunk, &got, positional ? &at : nullptr)) {
            DWORD code = ::GetLastError();
            // A read at an offset fails with ERROR_HANDLE_EOF at the end of a disk file, and a
            // pipe fails with ERROR_BROKEN_PIPE once its write end is closed. Both are a normal
            // end here, as is a successful read of 0 bytes below.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
                break; // the writer has finished
            if (ownSource)
                ::CloseHandle(source);
            ::CloseHandle(copy);
            return FailWith(error, errorSize, code);
        }
        if (got == 0)
            break;
        DWORD written = 0;
        total += got;
        // The limit is tested before the write, so no byte past it reaches the copy. A write that
        // takes fewer bytes than asked counts as a failure.
        if (total > TEXT_FILE_SNAPSHOT_LIMIT || !::WriteFile(copy, chunk, got, &written, nullptr) ||
            written != got) {
            if (ownSource)
                ::CloseHandle(source);
            ::CloseHandle(copy);
            return total > TEXT_FILE_SNAPSHOT_LIMIT
                       ? Fail(error, errorSize, "larger than 256 MiB, not a firmware file")
                       : FailWith(error, errorSize, ::GetLastError());
        }
    }
    if (ownSource)
        ::CloseHandle(source);
    return reinterpret_cast<FileHandle>(copy);
}

} // namespace

FileHandle FileOpenForReading(const char* path, bool snapshotAlways, char* error, size_t errorSize,
                              FileOpenFailure* kind) {
    FileOpenFailure ignored;
    FileOpenFailure& failure = kind ? *kind : ignored;
    failure = FileOpenFailure::Other;
    if (std::strcmp(path, "-") == 0) {
        HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        if (input == INVALID_HANDLE_VALUE || input == nullptr)
            return Fail(error, errorSize, "there is no standard input");
        if (::GetFileType(input) == FILE_TYPE_CHAR)
            return Fail(error, errorSize,
                        "standard input is a terminal: give the file's name, or send it through "
                        "a pipe");
        FileHandle copy = Snapshot(input, false, error, errorSize);
        if (copy != NO_FILE)
            failure = FileOpenFailure::None;
        return copy;
    }
    std::wstring wide = Utf8ToWide(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(error, errorSize, "Is a directory");
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD reason = ::GetLastError();
        if (reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND ||
            reason == ERROR_INVALID_NAME)
            failure = FileOpenFailure::NotFound;
        else if (reason == ERROR_ACCESS_DENIED)
            failure = FileOpenFailure::NoAccess;
        return FailWith(error, errorSize, reason);
    }
    DWORD type = ::GetFileType(file);
    if (type == FILE_TYPE_CHAR) {
        ::CloseHandle(file);
        return Fail(error, errorSize, "a device, not a file");
    }
    if (type != FILE_TYPE_DISK || snapshotAlways) {
        FileHandle copy = Snapshot(file, true, error, errorSize);
        if (copy != NO_FILE)
            failure = FileOpenFailure::None;
        return copy;
    }
    failure = FileOpenFailure::None;
    return reinterpret_cast<FileHandle>(file);
}

FileHandle FileFromBytes(const char* data, size_t size, char* error, size_t errorSize) {
    HANDLE copy = TemporaryFile();
    if (copy == INVALID_HANDLE_VALUE)
        return FailWith(error, errorSize, ::GetLastError());
    while (size > 0) {
        // WriteFile counts in 32 bits, so larger data goes in pieces of at most 1 GiB: 2.5 GiB is
        // offered as 1, 1 and 0.5.
        DWORD now = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        // A short write is continued from where it stopped; one of 0 bytes is a failure, or the
        // loop would not end.
        if (!::WriteFile(copy, data, now, &written, nullptr) || written == 0) {
            DWORD code = ::GetLastError();
            ::CloseHandle(copy);
            return FailWith(error, errorSize, code);
        }
        data += written;
        size -= written;
    }
    FileHandle file = reinterpret_cast<FileHandle>(copy);
    // Writing left the position at the end; the reader must start at the first byte.
    if (!FileRewind(file)) {
        DWORD code = ::GetLastError();
        ::CloseHandle(copy);
        return FailWith(error, errorSize, code);
    }
    return file;
}

// size must stay below 2 GiB: it is narrowed to a DWORD, and the count goes back in a long, which
// has 32 bits on Windows.
long FileRead(FileHandle file, char* buffer, size_t size) {
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(size), &got,
                    nullptr))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<long>(got);
}

// On a handle opened for synchronous use, as those made here are, a read at an offset also moves
// the file position. A FileRead after it goes on from there unless FileRewind comes first.
long FileReadAt(FileHandle file, uint64_t offset, char* buffer, size_t size) {
    DWORD got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(size), &got, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<long>(got);
}

bool FileRewind(FileHandle file) {
    LARGE_INTEGER start{};
    return ::SetFilePointerEx(reinterpret_cast<HANDLE>(file), start, nullptr, FILE_BEGIN) != 0;
}

uint64_t FileSize(FileHandle file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file), &size) || size.QuadPart < 0)
        return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

void FileClose(FileHandle file) {
    ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool FileWriteAll(FileHandle file, const char* data, size_t size) {
    while (size > 0) {
        const DWORD now = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(file), data, now, &written, nullptr) ||
            written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace tarvel

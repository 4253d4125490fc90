// The results file on Windows: appending access, LockFileEx on a byte far past any line around
// each line, FlushFileBuffers before it returns.

#include "records/results_file.h"

#include "core/image/file_access.h"

#include "core/system/win32_text.h"

#include <windows.h>

namespace tarvel {

namespace {

// The locked byte: far past the end of any results file, so that it guards without hiding a
// byte of the file from a reader.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

} // namespace

bool CResultsFile::Open(const std::string& path, std::string& error) {
    Close();
    HANDLE file = ::CreateFileW(Utf8ToWide(path.c_str()).c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD why = ::GetLastError();
        error = why == ERROR_SHARING_VIOLATION
                    ? SystemErrorText(why) +
                          ": another program holds it open and keeps others from writing it "
                          "(a spreadsheet or an editor): close it there"
                    : SystemErrorText(why);
        return false;
    }
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        error = "not a plain file";
        return false;
    }
    m_handle = reinterpret_cast<intptr_t>(file);
    m_path = path;
    return true;
}

bool CResultsFile::Append(const std::string& line, std::string& error) {
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    OVERLAPPED range{};
    range.OffsetHigh = LOCK_OFFSET_HIGH;
    for (int waited = 0;; waited += 10) {
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &range))
            break;
        DWORD code = ::GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            error = SystemErrorText(code);
            return false;
        }
        if (waited >= m_lockWaitMs) {
            error = "another run has held its lock for more than " + LockWaitText(m_lockWaitMs);
            return false;
        }
        ::Sleep(10);
    }
    // The file its name names now, still: a line written to a file removed (deleted while open,
    // which FILE_SHARE_DELETE allows) or replaced would be kept nowhere anyone looks.
    FILE_STANDARD_INFO standard{};
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    bool same = false;
    if (::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
        !standard.DeletePending && ::GetFileInformationByHandle(file, &held)) {
        HANDLE now = ::CreateFileW(Utf8ToWide(m_path.c_str()).c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (now != INVALID_HANDLE_VALUE) {
            same = ::GetFileInformationByHandle(now, &named) &&
                   named.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                   named.nFileIndexHigh == held.nFileIndexHigh &&
                   named.nFileIndexLow == held.nFileIndexLow;
            ::CloseHandle(now);
        }
    }
    if (!same) {
        error = RESULTS_FILE_GONE;
        ::UnlockFileEx(file, 0, 1, 0, &range);
        return false;
    }
    // With appending access alone, every write goes to the end of the file.
    auto write = [&](const char* data, size_t size) { return FileWriteAll(m_handle, data, size); };
    bool ok = true;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        char last = '\n';
        DWORD got = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        if (::ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n')
            ok = write("\n", 1);
    }
    ok = ok && write(line.data(), line.size()) && ::FlushFileBuffers(file);
    if (!ok)
        error = SystemErrorText(::GetLastError());
    ::UnlockFileEx(file, 0, 1, 0, &range);
    return ok;
}

void CResultsFile::Close() {
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
    m_path.clear();
}

} // namespace tarvel

// The serial number counter on Windows: LockFileEx on the lock file; a temporary file from
// GetTempFileNameW, FlushFileBuffers, then ReplaceFileW (which keeps the counter's security and
// attributes), or MoveFileExW for a counter made anew.

#include "board/serial_counter.h"

#include "core/system/win32_text.h"

#include <windows.h>

namespace tarvel {

bool ResolveCounterPath(const std::string& path, std::string& real, std::string& error) {
    // The full path, with backslashes: the file is replaced by that name (ReplaceFileW takes
    // neither a bare name nor '/' everywhere), and its lock sits beside it whatever the folder
    // the run started in.
    std::wstring full(32768, L'\0');
    DWORD length =
        ::GetFullPathNameW(Utf8ToWide(path.c_str()).c_str(), 32768, full.data(), nullptr);
    real = length > 0 && length < 32768 ? WideToUtf8(full.c_str()) : path;
    const std::wstring wide = Utf8ToWide(real.c_str());
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Made at the first number, in a folder that must be there ("C:\" for "C:\n.txt").
        const size_t slash = path.find_last_of("\\/");
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        if (slash != std::string::npos && (folder.empty() || folder.back() == ':'))
            folder = path.substr(0, slash + 1);
        const DWORD place = ::GetFileAttributesW(Utf8ToWide(folder.c_str()).c_str());
        if (place == INVALID_FILE_ATTRIBUTES || !(place & FILE_ATTRIBUTE_DIRECTORY)) {
            error = CounterFolderMissing(path, folder);
            return false;
        }
        return true;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        error = "the serial number file '" + path +
                "' is a link: name the file it points to, which the counter replaces";
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = "the serial number file '" + path + "' is not a plain file";
        return false;
    }
    // Opened for writing (nothing is written) to see whether a program keeps others from
    // changing it, as a spreadsheet or an editor may; where writing is refused for another
    // reason, that is told when it is read or replaced.
    constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file =
        ::CreateFileW(wide.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        error = CounterHeldOpen(path);
        return false;
    }
    if (file == INVALID_HANDLE_VALUE)
        file = ::CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true; // told when it is read
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (known && info.nNumberOfLinks > 1) {
        error = "the serial number file '" + path + "' has " + std::to_string(info.nNumberOfLinks) +
                " names (hard links): replacing it would part them, so that each name counts on "
                "its own; keep one name";
        return false;
    }
    return true;
}

bool CCounterLock::Acquire(const std::string& path, const std::string&, int waitMs,
                           std::string& error) {
    Release();
    // A lock is taken on a file open for reading: all who may read the lock file can lock it.
    HANDLE file = ::CreateFileW(Utf8ToWide(path.c_str()).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot lock the serial number file: " + path + ": " +
                SystemErrorText(::GetLastError());
        return false;
    }
    for (int waited = 0;; waited += 20) {
        OVERLAPPED at{};
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            break;
        DWORD code = ::GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            error = "cannot lock the serial number file: " + path + ": " + SystemErrorText(code);
            ::CloseHandle(file);
            return false;
        }
        if (waited >= waitMs) {
            error = "the serial number file is held by another run for more than " +
                    std::to_string(waitMs / 1000) + " s (" + path + ")";
            ::CloseHandle(file);
            return false;
        }
        ::Sleep(20);
    }
    m_handle = reinterpret_cast<intptr_t>(file);
    return true;
}

void CCounterLock::Release() {
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // releases the lock
    m_handle = -1;
}

bool ReadCounterFile(const std::string& path, std::string& text, bool& missing,
                     std::string& error) {
    missing = false;
    HANDLE file = ::CreateFileW(Utf8ToWide(path.c_str()).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        missing = code == ERROR_FILE_NOT_FOUND;
        error = "cannot read the serial number file '" + path + "': " + SystemErrorText(code);
        return false;
    }
    char buffer[512];
    text.clear();
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            DWORD code = ::GetLastError();
            ::CloseHandle(file);
            error = "cannot read the serial number file '" + path + "': " + SystemErrorText(code);
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, got);
        if (text.size() > COUNTER_TEXT_MOST) // more than one number: refused as such
            break;
    }
    ::CloseHandle(file);
    return true;
}

bool ReplaceCounterFile(const std::string& path, const std::string& text, std::string& error) {
    auto fail = [&](const char* what, DWORD code) {
        error = std::string("cannot ") + what + " the serial number file '" + path +
                "': " + SystemErrorText(code);
        return false;
    };
    const std::wstring target = Utf8ToWide(path.c_str());
    size_t slash = target.find_last_of(L"\\/");
    std::wstring folder = slash == std::wstring::npos ? L"." : target.substr(0, slash + 1);
    wchar_t name[MAX_PATH + 16];
    if (!::GetTempFileNameW(folder.c_str(), L"tvl", 0, name)) // made, with a name of its own
        return fail("write", ::GetLastError());
    const std::wstring temporary = name;
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return fail("write", code);
    }
    DWORD written = 0;
    bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && ::FlushFileBuffers(file);
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        return fail("write", code);
    }
    const bool exists = ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    bool replaced = exists ? ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                                            REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                           : ::MoveFileExW(temporary.c_str(), target.c_str(),
                                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!replaced) {
        code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
            code == ERROR_UNABLE_TO_REMOVE_REPLACED || code == ERROR_USER_MAPPED_FILE) {
            error = CounterHeldOpen(path);
            return false;
        }
        return fail("replace", code);
    }
    return true;
}

} // namespace tarvel

// The serial number counter on Windows: LockFileEx on the lock file; write, FlushFileBuffers and
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH for the counter.

#include "core/session/serial_counter.h"

#include "core/system/win32_text.h"

#include <windows.h>

namespace tarvel {

bool CCounterLock::Acquire(const std::string& path, int waitMs, std::string& error) {
    Release();
    HANDLE file = ::CreateFileW(Utf8ToWide(path.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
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

// -1 is also the value of INVALID_HANDLE_VALUE, so it can stand for no hold, and a second call
// does nothing.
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
    char buffer[65];
    DWORD got = 0;
    bool read = ::ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0;
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    if (!read) {
        error = "cannot read the serial number file '" + path + "': " + SystemErrorText(code);
        return false;
    }
    text.assign(buffer, got);
    return true;
}

bool ReplaceCounterFile(const std::string& path, const std::string& text, std::string& error) {
    const std::wstring temporary = Utf8ToWide((path + ".tmp").c_str());
    auto fail = [&](const char* what, DWORD code) {
        error = std::string("cannot ") + what + " the serial number file '" + path +
                "': " + SystemErrorText(code);
        return false;
    };
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("write", ::GetLastError());
    DWORD written = 0;
    bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && ::FlushFileBuffers(file);
    DWORD code = ::GetLastError();
    ::CloseHandle(file);
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        return fail("write", code);
    }
    if (!::MoveFileExW(temporary.c_str(), Utf8ToWide(path.c_str()).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return fail("replace", code);
    }
    return true;
}

} // namespace tarvel

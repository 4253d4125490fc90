// The host lock on Windows: LockFileEx on a file in the shared application-data folder (or the
// user's temporary folder where that cannot be written). The system drops the lock when the
// process ends, however it ends.

#include "core/session/target_lock.h"

#include "core/system/win32_text.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace tarvel {

namespace {

// The byte range locked: past the process id at the start, which the next process reads.
constexpr DWORD LOCK_OFFSET = 0x40000000;

std::wstring Folder() {
    // %ProgramData% is shared by every user of the host, as a station needs.
    wchar_t data[MAX_PATH + 1];
    DWORD n = ::GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) {
        std::wstring folder = std::wstring(data) + L"\\Tarvel FW Update";
        if (::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
            return folder + L"\\";
    }
    wchar_t temp[MAX_PATH + 1];
    n = ::GetTempPathW(MAX_PATH + 1, temp);
    return n > 0 && n <= MAX_PATH ? std::wstring(temp) : std::wstring(L".\\");
}

} // namespace

std::string LockFolder() {
    return WideToUtf8(Folder().c_str());
}

bool CTargetLock::Acquire(const std::string& identity, std::string& error) {
    Release();
    m_held = false;
    std::string path = PathOf(identity);
    HANDLE file = ::CreateFileW(Utf8ToWide(path.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot take the lock " + path + ": " + SystemErrorText(::GetLastError());
        return false;
    }
    OVERLAPPED range{};
    range.Offset = LOCK_OFFSET;
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        DWORD reason = ::GetLastError();
        char text[32] = "";
        DWORD got = 0;
        OVERLAPPED start{};
        ::ReadFile(file, text, sizeof text - 1, &got, &start);
        text[got < sizeof text ? got : sizeof text - 1] = '\0';
        ::CloseHandle(file);
        if (reason != ERROR_LOCK_VIOLATION && reason != ERROR_IO_PENDING) {
            error = "cannot take the lock " + path + ": " + SystemErrorText(reason);
            return false;
        }
        long pid = std::strtol(text, nullptr, 10);
        error = HeldBy(pid, static_cast<long>(::GetCurrentProcessId()));
        m_held = true;
        return false;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lu\r\n", ::GetCurrentProcessId());
    DWORD written = 0;
    OVERLAPPED start{};
    // The process id is a courtesy to the next process; the lock holds without it.
    if (::WriteFile(file, text, static_cast<DWORD>(n), &written, &start)) {
        LARGE_INTEGER end{};
        end.QuadPart = n;
        if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
            ::SetEndOfFile(file);
    }
    m_lock = reinterpret_cast<intptr_t>(file);
    return true;
}

void CTargetLock::Release() {
    if (m_lock != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_lock)); // closing the handle drops the lock
    m_lock = -1;
}

} // namespace tarvel

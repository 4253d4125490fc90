// A hook that starts a child and sleeps, as a lamp script that starts a helper might:
//   hook_sleeper parent SECONDS   prints "sleeping", starts "hook_sleeper child SECONDS", sleeps
//   hook_sleeper child SECONDS    sleeps
// Used to see that ending a hook ends what it started too.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    const DWORD seconds = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    if (std::wcscmp(argv[1], L"parent") == 0) {
        wchar_t self[MAX_PATH];
        if (!::GetModuleFileNameW(nullptr, self, MAX_PATH))
            return 3;
        std::wstring line = L"\"" + std::wstring(self) + L"\" child " + argv[2];
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info))
            return 4;
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        std::printf("sleeping\n");
        std::fflush(stdout);
    }
    ::Sleep(seconds * 1000);
    return 0;
}

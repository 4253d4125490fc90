// A program that holds a file, as a test sequencer holds tarvel.dll loaded or a spreadsheet holds a file
// open without letting others change it:
//   holder dll PATH SECONDS    loads PATH
//   holder file PATH SECONDS   opens PATH for reading and writing, sharing reading only
// then prints "held" and sleeps.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4)
        return 2;
    if (std::wcscmp(argv[1], L"dll") == 0) {
        if (!::LoadLibraryW(argv[2]))
            return 3;
    } else if (::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE) {
        return 3;
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) * 1000);
    return 0;
}

// A program that has loaded a DLL, as LabVIEW or a Python test run holds tarvel.dll:
//   dll_holder PATH SECONDS   loads PATH, prints "loaded", sleeps
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    if (!::LoadLibraryW(argv[1]))
        return 3;
    std::printf("loaded\n");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
}

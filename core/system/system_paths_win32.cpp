// Files and ports as Windows names them: UTF-8 paths as wide ones, final paths, a file's volume
// and index.

#include "core/system/system_paths.h"

#include "core/system/win32_text.h"

#include <windows.h>

#include <io.h>

#include <cwchar>
#include <cwctype>
#include <string>

namespace tarvel {

namespace {

// The handle stays the caller's and is not closed here. A null handle is turned away too, as
// GetStdHandle gives one to a process that has no standard output. The disk check keeps consoles
// and pipes from getting an identity.
std::string IdentityOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == INVALID_HANDLE_VALUE || file == nullptr || ::GetFileType(file) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file, &info))
        return "";
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
           ":" + std::to_string(info.nFileIndexLow);
}

} // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
    // The mode is widened along with the path because _wfopen takes both as wide strings.
    return ::_wfopen(Utf8ToWide(path.c_str()).c_str(), Utf8ToWide(mode).c_str());
}

const SystemRemedies& Remedies() {
    static const SystemRemedies remedies{
        "Device Manager shows the ports under \"Ports (COM & LPT)\"",
        "Windows refused the port: another program may hold it (close terminal programs and "
        "other flashers), or ask the administrator",
        "COM3",
        "Windows' own HID support (HID.DLL) is missing or damaged on this system",
        "Windows refused the device: another program may hold it; close it and try again",
        " (a HID device needs no driver on Windows)",
        "COM1..COM256, or a port's\ndevice name such as \\\\.\\COM30 (Device Manager lists the "
        "ports)",
        "\\\\?\\hid#...",
        "COM9 and\n\\\\.\\COM9, a serial number and its \\\\?\\hid#...\npath",
    };
    return remedies;
}

std::string SerialPortIdentity(const std::string& port) {
    // "COM3", "com3" and "\\.\COM3" name one port.
    std::wstring wide = Utf8ToWide(port.c_str());
    std::wstring bare = wide.rfind(L"\\\\.\\", 0) == 0 ? wide.substr(4) : wide;
    // At least one digit must follow COM, and nothing but digits: "com3" becomes "\\.\COM3", while
    // "COM" and "COM3x" are treated as paths.
    if (bare.size() > 3 && ::_wcsnicmp(bare.c_str(), L"COM", 3) == 0 &&
        bare.find_first_not_of(L"0123456789", 3) == std::wstring::npos) {
        for (auto& c : bare)
            c = static_cast<wchar_t>(std::towupper(c));
        return "\\\\.\\" + WideToUtf8(bare.c_str());
    }
    return CanonicalPath(port);
}

std::string CanonicalPath(const std::string& path) {
    // The full path, with links resolved where the file exists.
    std::wstring wide = Utf8ToWide(path.c_str());
    // Access 0 asks for neither reading nor writing, and sharing everything lets the open succeed
    // beside other users of the file. Without FILE_FLAG_BACKUP_SEMANTICS a directory would not
    // open.
    HANDLE file =
        ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        std::wstring resolved(32768, L'\0');
        DWORD n = ::GetFinalPathNameByHandleW(file, resolved.data(), 32768, FILE_NAME_NORMALIZED);
        ::CloseHandle(file);
        // On success n is the length without the NUL; for a buffer too small it is the size
        // needed, so n of 32768 or more means that nothing usable was written.
        if (n > 0 && n < 32768)
            return WideToUtf8(resolved.c_str());
    }
    std::wstring full(32768, L'\0');
    // Reached when the file does not exist or its final path could not be had. This call works on
    // the text and the current directory alone, so it needs no existing file; if it fails too, the
    // path goes back unchanged.
    DWORD n = ::GetFullPathNameW(wide.c_str(), 32768, full.data(), nullptr);
    return n > 0 && n < 32768 ? WideToUtf8(full.c_str()) : path;
}

std::string FileIdentity(const std::string& path) {
    HANDLE file = ::CreateFileW(Utf8ToWide(path.c_str()).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    // The identity is read while the handle is open and kept as text, so it outlives the close.
    std::string identity = IdentityOf(file);
    ::CloseHandle(file);
    return identity;
}

std::string DeviceOutputReason(const std::string& path) {
    // Win32 takes forward slashes here as well, so "//./COM3" names the same device as "\\.\COM3".
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0)
        return "is a device (\\\\.\\), not a file";
    // The colon counts as a separator, so "C:NUL" is seen as NUL. Traced on "C:\out\com6.txt": the
    // name is "com6.txt", then "com6", then "COM6", which is numbered and refused.
    size_t slash = path.find_last_of("\\/:");
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    name = name.substr(0, name.find('.')); // CON.txt is CON as well
    // Blanks before the extension do not hide a device: "NUL .txt" is cut to "NUL " and then to
    // "NUL".
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    // Only a to z are raised, so the result does not depend on the locale and the bytes of UTF-8
    // characters stay whole.
    for (char& c : name)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Exactly one digit counts: "COM6" is a device name here, while "COM10" passes as an ordinary
    // file name.
    const bool numbered = name.size() == 4 &&
                          (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) &&
                          name[3] >= '0' && name[3] <= '9';
    if (numbered || name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" ||
        name == "CONIN$" || name == "CONOUT$")
        return "is the Windows device " + name + ", not a file";
    return "";
}

std::string StandardOutputIdentity() {
    return IdentityOf(::GetStdHandle(STD_OUTPUT_HANDLE));
}

std::string StandardErrorIdentity() {
    return IdentityOf(::GetStdHandle(STD_ERROR_HANDLE));
}

bool StreamIsTerminal(FILE* stream) {
    // _get_osfhandle gives -1 for a descriptor it cannot map, which is the value of
    // INVALID_HANDLE_VALUE tested next.
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_CHAR;
}

std::string HostName() {
    wchar_t name[256];
    // The size counts characters, not bytes, and has to leave room for the NUL; a longer name
    // makes the call fail and gives "".
    DWORD size = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return "";
    return WideToUtf8(name);
}

} // namespace tarvel

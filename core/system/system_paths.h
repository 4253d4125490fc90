#pragma once
// What the core needs to know of files and ports as the system names them, one backend file per
// system (system_paths_posix.cpp, system_paths_win32.cpp): UTF-8 paths, a file's identity
// whatever its name, and the system's own remedies for a port or device that does not open.

#include <cstdio>
#include <string>

namespace tarvel {

// fopen for a UTF-8 path, whatever the system's code page.
FILE* OpenFile(const std::string& path, const char* mode);
// A path with symbolic links resolved where it exists; otherwise with "//" and "/./" folded.
std::string CanonicalPath(const std::string& path);
// A serial port as this system names it, the same for every spelling of one port: its device
// path with links resolved (a /dev/serial/by-id/ name is its /dev/ttyUSB0), or on Windows
// \\.\COMn for COMn, comn and \\.\COMn.
std::string SerialPortIdentity(const std::string& port);
// What tells one file from another whatever its name (the device and the inode, or the volume
// and the file index): equal for two names of one file. "" when path names no existing file.
std::string FileIdentity(const std::string& path);
// Why path cannot take a run's output file, being a device: a block device on POSIX; on
// Windows a device name (CON, NUL, COM6, LPT1, with any extension) or the \\.\ namespace.
// "" for a file (or a character device such as /dev/null on POSIX).
std::string DeviceOutputReason(const std::string& path);
// The same for the file standard output (standard error) writes to; "" for a terminal, pipe
// or console.
std::string StandardOutputIdentity();
std::string StandardErrorIdentity();
// True when stream writes to a terminal or a console (a character device), not a file.
bool StreamIsTerminal(FILE* stream);
// This host's name as the system gives it ("" when it gives none).
std::string HostName();
// The system's own remedies, which the error lines end with.
struct SystemRemedies {
    const char* portNotFound;     // where the system shows the names of the ports; "" for none
    const char* portNoPermission; // how to get the right to open a port
    const char* portExample;      // a serial port's name as the system writes it
    const char* hidUnavailable;   // what to install for USB HID
    const char* hidNoPermission;  // how to get the right to open a HID device
    const char* hidNotFound;      // added to the checks for a HID device that is not there
    const char* serialPorts;      // what --serial takes, as --help says it
    const char* usbPath;          // a HID device's path as --usb takes it
    const char* twoNames;         // two names of one device, as --help gives them
};
const SystemRemedies& Remedies();

} // namespace tarvel

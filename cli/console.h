#pragma once
// What tarvel-flash needs of the console and the process, one backend file per system
// (console_posix.cpp, console_win32.cpp): the program's arguments and files in UTF-8, its own
// path, interruption (Ctrl-C and termination), whether a stream is a terminal that takes live
// lines, and the terminal's width and its changes.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvel {

// Prepares the console for the program (UTF-8 output; where the console needs it switched on,
// its virtual-terminal sequences) and returns the program's arguments in UTF-8.
std::vector<std::string> StartConsole(int argc, char** argv);

// fopen for a UTF-8 path, whatever the system's code page.
FILE* OpenFile(const std::string& path, const char* mode);

// Raises this process's limit on open files as far as the system lets it, and returns it; 0
// where the system sets no such limit.
size_t RaiseOpenFileLimit();

// The path of the running program, for starting workers of it; "" when it cannot be told.
std::string OwnProgramPath();

// Calls handler when the user interrupts the program (Ctrl-C), the system asks it to end, or
// its terminal hangs up.
// handler runs where the system delivers the request (a signal handler): it may only set
// atomic flags and call functions that are safe there (WakeUp of worker_process.h).
void OnInterrupt(void (*handler)());
// Calls handler when the terminal changes its size (same rules as OnInterrupt).
void OnTerminalResize(void (*handler)());

// A path with symbolic links resolved where it exists; otherwise with "//" and "/./" folded.
std::string CanonicalPath(const std::string& path);
// A serial port as this system names it, the same for every spelling of one port: its device
// path with links resolved (a /dev/serial/by-id/ name is its /dev/ttyUSB0), or on Windows
// \\.\COMn for COMn, comn and \\.\COMn.
std::string SerialPortIdentity(const std::string& port);

// What tells one file from another whatever its name (the device and the inode, or the volume
// and the file index): equal for two names of one file. "" when path names no existing file.
std::string FileIdentity(const std::string& path);
// The same for the file standard output writes to; "" for a terminal, pipe or console.
std::string StandardOutputIdentity();

// True when stream is a terminal that shows live lines (moves the cursor on escape sequences):
// false for files, pipes, and consoles that would print the sequences as text.
bool IsTerminal(FILE* stream);
// The columns of the terminal stream shows on, read anew on every call; 80 when it is no
// terminal or does not say.
size_t TerminalColumns(FILE* stream);

// The system's own remedies, which the error lines end with.
struct SystemRemedies {
    const char* portNotFound;     // where the names of the ports are found
    const char* portNoPermission; // how to get the right to open a port
    const char* portExample;      // a serial port's name as the system writes it
    const char* hidUnavailable;   // what to install for USB HID
    const char* hidNoPermission;  // how to get the right to open a HID device
    const char* hidNotFound;      // added to the checks for a HID device that is not there
    const char* serialPorts;      // what --serial takes, as --help says it
    const char* usbPath;          // a HID device's path as --usb takes it
};
const SystemRemedies& Remedies();

} // namespace tarvel

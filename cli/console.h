#pragma once
// What tarvel-flash needs of the console and the process, one backend file per system
// (console_posix.cpp): its own program's path, interruption (Ctrl-C and termination), whether a
// stream is a terminal, and the terminal's width and its changes.

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarvel {

// The path of the running program, for starting workers of it; "" when it cannot be told.
std::string OwnProgramPath();

// Calls handler when the user interrupts the program (Ctrl-C) or the system asks it to end.
// handler runs where the system delivers the request (a signal handler): it may only set
// atomic flags and call functions that are safe there (WakeUp of worker_process.h).
void OnInterrupt(void (*handler)());
// Calls handler when the terminal changes its size (same rules as OnInterrupt).
void OnTerminalResize(void (*handler)());

// A path with symbolic links resolved where it exists; otherwise with "//" and "/./" folded.
std::string CanonicalPath(const std::string& path);

// True when stream is a terminal.
bool IsTerminal(FILE* stream);
// The columns of the terminal stream shows on, read anew on every call; 80 when it is no
// terminal or does not say.
size_t TerminalColumns(FILE* stream);

} // namespace tarvel

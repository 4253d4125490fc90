#pragma once
// What tarvel-flash needs of the console and the process, one backend file per system
// (console_posix.cpp, console_win32.cpp): the program's arguments and files in UTF-8, its own
// path, interruption (Ctrl-C and termination), whether a stream is a terminal that takes live
// lines, and the terminal's width and its changes.

#include "core/system/system_paths.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvel {

// Prepares the console for the program (UTF-8 output; where the console needs it switched on,
// its virtual-terminal sequences) and returns the program's arguments in UTF-8.
std::vector<std::string> StartConsole(int argc, char** argv);

// True when the program has a console window of its own that closes when it ends: it was
// started from Explorer (a double-click), not from a command prompt. Never on POSIX.
bool ConsoleOfItsOwn();
// Waits for a key on the console, at most seconds; at once where there is no console to read.
void WaitForKey(int seconds);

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

// True when stream is a terminal that shows live lines (moves the cursor on escape sequences):
// false for files, pipes, and consoles that would print the sequences as text.
bool IsTerminal(FILE* stream);
// The columns of the terminal stream shows on, read anew on every call; 80 when it is no
// terminal or does not say.
size_t TerminalColumns(FILE* stream);

} // namespace tarvel

#pragma once
// Output that cannot be written ends the run: standard output (log lines, tables, JSON Lines)
// and the files a run writes (--trace, --write-image). The first failure is kept; it stops
// the sessions as an interruption does, and main ends with its words and exit status 2. A
// closed pipe is a failure like a full disk (SIGPIPE is ignored).

#include <cstdio>
#include <string>

namespace tarvel {

// Keeps the first failure: what could not be written ("standard output", "the trace file
// 'x.txt'") and the system's error number. Stops the run. Any thread; not a signal handler.
void NoteOutputFailure(const std::string& what, int error);
// The same with the system's words for why.
void NoteOutputFailure(const std::string& what, const std::string& reason);
bool OutputFailed();
// "cannot write to standard output: No space left on device"; "" when nothing failed.
std::string OutputFailureText();

// Writes text to standard output and flushes it, noting a failure. False when it failed.
bool WriteOut(const std::string& text);
// Flushes standard output, noting a failure; then, when any output failed, tells it on
// standard error and returns 2, else exitCode.
int FinishOutput(int exitCode);

} // namespace tarvel

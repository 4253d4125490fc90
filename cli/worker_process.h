#pragma once
// Worker processes for a run over several targets, one backend file per system
// (worker_process_posix.cpp, worker_process_win32.cpp): start one with its output on pipes, wait
// for what any of them says (or a wake-up) within a bound, read it, and learn how each ended. All
// state lives in the handles.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvel {

using ProcessHandle = int64_t;
using PipeHandle = intptr_t;
constexpr PipeHandle NO_PIPE = -1;

struct WorkerPipes {
    ProcessHandle process = -1;
    PipeHandle out = NO_PIPE; // its standard output
    PipeHandle err = NO_PIPE; // its standard error
};

// Starts program with args (args[0] is the program's name as it sees it). Its output and errors
// go to pipes. When firmware (a file handle of file_access.h) is not -1, the worker reads that
// file at WorkerFirmwarePath(), each worker from its own start; otherwise its standard input
// reads nothing. False with the system's words in error when it cannot be started.
bool StartWorker(const std::string& program, const std::vector<std::string>& args,
                 intptr_t firmware, WorkerPipes& worker, std::string& error);
// The file name under which a worker finds the firmware StartWorker handed it.
std::string WorkerFirmwarePath();

// The waiter's wake-up, for a signal handler or another thread: WaitForOutput returns at once.
// Prepare before the first wait; safe to call from a signal handler.
bool PrepareWakeUp(std::string& error);
void WakeUp();
void ReleaseWakeUp();

// Waits at most timeoutMs for output (or the end) on any of pipes or a wake-up; ready[k] tells
// which pipes have something to read.
void WaitForOutput(const std::vector<PipeHandle>& pipes, std::vector<bool>& ready, int timeoutMs);
// Reads what the pipe holds: bytes read, 0 when the worker has closed it, -1 when nothing now.
long ReadPipe(PipeHandle pipe, char* buffer, size_t size);
void ClosePipe(PipeHandle pipe);

struct WorkerEnd {
    bool exited = false;  // it returned an exit status
    int status = 0;       // that status
    bool killed = false;  // a signal (or a forced end) ended it
    std::string killedBy; // "signal 9 (Killed)"
    long peakKib = 0;     // its peak resident memory, where the system tells it
};
// False while the worker still runs; true with how it ended once it has.
bool WorkerEnded(ProcessHandle process, WorkerEnd& end);
// Asks the worker to end cleanly (it closes its link first).
void AskWorkerToEnd(ProcessHandle process);
// Ends the worker at once.
void KillWorker(ProcessHandle process);
// This process's own peak resident memory in KiB, 0 where it is not told.
long OwnPeakKib();

// How a command of the user's ended.
struct CommandEnd {
    bool started = false; // false: error says why it did not start
    bool exited = false;  // it returned status
    int status = 0;
    bool timedOut = false; // it ran past the limit and was ended, with what it started
    bool stopped = false;  // stop asked for its end, and it was ended, with what it started
    std::string error;
};
// Runs a command of the user's and waits for it, at most limitMs: words[0] is the program
// (looked up on the search path when it names no folder), the rest its arguments, handed over
// as they are, never through a shell. env holds NAME=VALUE settings added to this process's
// environment for it. Its output and errors go to this process's standard error; it reads
// nothing. stop, when given, is asked every few milliseconds: true ends the command at once, as
// the limit does. What the command starts ends with it (a process group; on Windows a job).
// Safe to call from several threads at once.
CommandEnd RunCommand(const std::vector<std::string>& words, const std::vector<std::string>& env,
                      int limitMs, const std::function<bool()>& stop = {});

} // namespace tarvel

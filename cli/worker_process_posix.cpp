// Worker processes on POSIX: fork and exec, pipes, poll, wait4 and signals.

#include "cli/worker_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tarvel {

namespace {

// WakeUp writes to [1] and WaitForOutput polls [0]. At -1 there is no pipe: WakeUp does nothing
// and poll skips the entry.
int g_wakePipe[2] = {-1, -1};

// The descriptor on which a worker finds the firmware; opening /dev/fd/3 opens the file anew,
// so every worker reads from its own start.
constexpr int FIRMWARE_FD = 3;

int Fd(PipeHandle pipe) {
    return static_cast<int>(pipe);
}

} // namespace

bool StartWorker(const std::string& program, const std::vector<std::string>& args,
                 intptr_t firmware, WorkerPipes& worker, std::string& error) {
    // execv wants writable strings, so argv points into this copy, which must not change
    // afterwards. Both are built before the fork, because the child of a threaded process may not
    // safely allocate.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps this pipe out of workers started later. One that inherited the write end
    // would hold it open, and the reader would not see the end when this worker exits.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    // The stop signals wait while the worker is forked: one that came between the fork and the
    // exec would run this process's handler in the child and be lost with the exec. Pending,
    // it reaches the worker once the default action is back (and this process after the fork).
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int stop : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, stop);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    // The child puts the default actions back before it restores the mask. In the opposite order,
    // a stop arriving in between would still run this process's handler.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, STDIN_FILENO);
        // dup2 gives a copy without close-on-exec, so a file at 7 becomes a 3 that survives the
        // exec. A file already at 3 would be left as it is by dup2, flag included, so its flag is
        // cleared instead.
        if (firmware == FIRMWARE_FD)
            ::fcntl(FIRMWARE_FD, F_SETFD, 0);
        else if (firmware >= 0)
            ::dup2(static_cast<int>(firmware), FIRMWARE_FD);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Kept at once, since the calls that follow may overwrite errno before a failed fork is
    // reported.
    int reason = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        error = std::strerror(reason);
        return false;
    }
    // The caller now owns both read ends and must collect the process through WorkerEnded. A
    // failed exec shows up there, as exit status 127.
    worker = {pid, out[0], err[0]};
    return true;
}

std::string WorkerFirmwarePath() {
    return "/dev/fd/" + std::to_string(FIRMWARE_FD);
}

bool PrepareWakeUp(std::string& error) {
    // Non-blocking at both ends: a signal handler cannot hang on a full pipe, and the draining
    // loop in WaitForOutput stops once the pipe is empty.
    if (::pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void WakeUp() {
    if (g_wakePipe[1] >= 0) {
        char byte = 1;
        // A write that fails because the pipe is full loses nothing, as the bytes already there
        // wake the waiter.
        ssize_t ignored = ::write(g_wakePipe[1], &byte, 1);
        (void)ignored;
    }
}

void ReleaseWakeUp() {
    for (int& fd : g_wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void WaitForOutput(const std::vector<PipeHandle>& pipes, std::vector<bool>& ready, int timeoutMs) {
    // The wake-up pipe takes entry 0, so pipes[k] is found at fds[k + 1].
    std::vector<pollfd> fds{{g_wakePipe[0], POLLIN, 0}};
    for (PipeHandle pipe : pipes)
        fds.push_back({Fd(pipe), POLLIN, 0});
    ready.assign(pipes.size(), false);
    // A timeout and a wait interrupted by a signal look alike to the caller: nothing is ready.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return;
    if (fds[0].revents) {
        char drain[64];
        // Takes out every byte, so several wake-ups before one wait count as one and the next wait
        // can sleep.
        while (::read(g_wakePipe[0], drain, sizeof drain) > 0) {
        }
    }
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and ReadPipe must
    // then be called to return its 0.
    for (size_t k = 0; k < pipes.size(); ++k)
        ready[k] = fds[k + 1].revents != 0;
}

long ReadPipe(PipeHandle pipe, char* buffer, size_t size) {
    ssize_t n = ::read(Fd(pipe), buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return -1;
    // Other read errors count as a closed pipe, so the caller stops reading it.
    return n < 0 ? 0 : static_cast<long>(n);
}

void ClosePipe(PipeHandle pipe) {
    ::close(Fd(pipe));
}

bool WorkerEnded(ProcessHandle process, WorkerEnd& end) {
    int status = 0;
    rusage usage{};
    // This also reaps the worker, so its end can be learned only once. A second call finds no such
    // child and returns true with an empty end.
    pid_t got = ::wait4(static_cast<pid_t>(process), &status, WNOHANG, &usage);
    if (got == 0)
        return false;
    end = {};
    if (got < 0)
        return true; // lost: neither an exit nor a signal is known
    end.peakKib = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.killed = true;
        end.killedBy = "signal " + std::to_string(WTERMSIG(status)) + " (" +
                       ::strsignal(WTERMSIG(status)) + ")";
    }
    return true;
}

void AskWorkerToEnd(ProcessHandle process) {
    ::kill(static_cast<pid_t>(process), SIGTERM);
}

void KillWorker(ProcessHandle process) {
    ::kill(static_cast<pid_t>(process), SIGKILL);
}

CommandEnd RunCommand(const std::vector<std::string>& words, const std::vector<std::string>& env,
                      int limitMs, const std::function<bool()>& stop) {
    CommandEnd end;
    if (words.empty()) {
        end.error = "no command";
        return end;
    }
    std::vector<std::string> args = words;
    std::vector<char*> argv;
    for (std::string& word : args)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // This process's environment, with the settings given taking the place of their names.
    std::vector<std::string> settings = env;
    std::vector<char*> envp;
    for (char** p = environ; p && *p; ++p) {
        const char* equals = std::strchr(*p, '=');
        // The length includes the equals sign: for "PATH=/bin" five characters are compared, so a
        // setting for PATHEXT does not replace PATH.
        size_t name = equals ? static_cast<size_t>(equals - *p) + 1 : std::strlen(*p);
        bool replaced = false;
        for (const std::string& setting : settings)
            replaced = replaced || setting.compare(0, name, *p, name) == 0;
        if (!replaced)
            envp.push_back(*p);
    }
    for (std::string& setting : settings)
        envp.push_back(setting.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output joins standard error, so what the command prints cannot mix with this
    // process's own output.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that what it starts ends with it; the signals this
    // process handles or ignores are the default again there.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH})
        sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group numbered by the command's own pid, which is what lets kill(-pid)
    // below reach it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    pid_t pid = -1;
    // The error number is returned, so the failure text comes from this value and not from errno.
    int failed = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        end.error = std::strerror(failed);
        return end;
    }
    end.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        // Once reaped, the pid may be given to another process, so no signal is sent after this
        // point.
        if (got == pid)
            break;
        if (got < 0 && errno != EINTR) {
            end.error = std::strerror(errno);
            return end;
        }
        const bool stopping = stop && stop();
        // When both hold at the same look, stop wins over the limit. A limit of 0 ends a command
        // still running at the first look.
        if (stopping || std::chrono::steady_clock::now() >= deadline) {
            (stopping ? end.stopped : end.timedOut) = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // Waits for the killed command so that no zombie stays behind. The status collected is
            // dropped: exited remains false.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return end;
        }
        // Sets the pace: an end, a stop or the limit is noticed roughly 10 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A signal from elsewhere leaves started true and exited false, with the cause in error.
        end.error = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                    ::strsignal(WTERMSIG(status)) + ")";
    }
    return end;
}

long OwnPeakKib() {
    rusage self{};
    return ::getrusage(RUSAGE_SELF, &self) == 0 ? self.ru_maxrss : 0;
}

} // namespace tarvel

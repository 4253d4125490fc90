// The console and the process on POSIX: /proc/self/exe, signals and the terminal's ioctl.

#include "cli/console.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvel {

namespace {

void (*g_onInterrupt)() = nullptr;
void (*g_onResize)() = nullptr;

void InterruptSignal(int) {
    if (g_onInterrupt)
        g_onInterrupt();
}

void ResizeSignal(int) {
    if (g_onResize)
        g_onResize();
}

} // namespace

std::vector<std::string> StartConsole(int argc, char** argv) {
    // A closed pipe is a write error to handle (cli/output.h), not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    return std::vector<std::string>(argv, argv + argc); // arguments are bytes, UTF-8 by custom
}

size_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<size_t>(limit.rlim_cur);
}

std::string OwnProgramPath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    return path;
}

void OnInterrupt(void (*handler)()) {
    g_onInterrupt = handler;
    struct sigaction action {};
    action.sa_handler = InterruptSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr); // the terminal or the SSH session has gone
    // Started with them blocked (and perhaps already pending), they are taken from here on.
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&taken, signal);
    ::sigprocmask(SIG_UNBLOCK, &taken, nullptr);
}

void OnTerminalResize(void (*handler)()) {
    g_onResize = handler;
    struct sigaction action {};
    action.sa_handler = ResizeSignal;
    ::sigaction(SIGWINCH, &action, nullptr);
}

bool IsTerminal(FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

size_t TerminalColumns(FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool ConsoleOfItsOwn() {
    return false;
}

void WaitForKey(int) {}

} // namespace tarvel

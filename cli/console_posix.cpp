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

FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

const SystemRemedies& Remedies() {
    static const SystemRemedies remedies{
        "'tarvel-flash list' shows what is attached",
        "add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in again",
        "/dev/ttyUSB0",
        "install hidapi's hidraw library: sudo apt install libhidapi-hidraw0",
        "install the udev rule (70-tarvel-update.rules, see the README), then unplug the device "
        "and plug it in again",
        "",
        "COM1..COM256 (COM1 is\n/dev/ttyS0) or a device path such as /dev/ttyUSB0",
        "/dev/hidrawN",
    };
    return remedies;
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

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    std::string folded;
    for (size_t k = 0; k < path.size(); ++k) {
        if (path[k] == '/' && !folded.empty() && folded.back() == '/')
            continue;
        if (path[k] == '.' && !folded.empty() && folded.back() == '/' &&
            (k + 1 == path.size() || path[k + 1] == '/'))
            continue;
        folded += path[k];
    }
    if (folded.size() > 1 && folded.back() == '/')
        folded.pop_back();
    return folded;
}

std::string SerialPortIdentity(const std::string& port) {
    return CanonicalPath(port);
}

namespace {

std::string IdentityOf(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

} // namespace

std::string FileIdentity(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? IdentityOf(st) : "";
}

std::string StandardOutputIdentity() {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? IdentityOf(st) : "";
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

} // namespace tarvel

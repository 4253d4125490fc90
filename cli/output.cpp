#include "cli/output.h"

#include "cli/board_plans.h"
#include "cli/worker_process.h"
#include "core/system/words.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tarvel {

namespace {

std::atomic<bool> g_outputFailed{false};

std::mutex& FailureMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& FailureText() {
    static std::string text;
    return text;
}

} // namespace

void NoteOutputFailure(const std::string& what, int error) {
    NoteOutputFailure(what, error ? std::strerror(error) : "the write failed");
}

void NoteOutputFailure(const std::string& what, const std::string& reason) {
    {
        std::lock_guard lock(FailureMutex());
        // The first failure wins; later ones still raise the flags but leave its text.
        if (FailureText().empty())
            FailureText() = "cannot write to " + what + ": " + reason;
    }
    // Set after the text, so whoever sees the flag finds the reason stored.
    g_outputFailed.store(true);
    g_interrupted.store(true);
    WakeUp();
}

bool OutputFailed() {
    return g_outputFailed.load();
}

std::string OutputFailureText() {
    std::lock_guard lock(FailureMutex());
    return FailureText();
}

bool WriteOut(const std::string& given) {
    // Names from outside (a file's, a device's) reach standard output as UTF-8 only.
    const std::string text = ValidUtf8(given);
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok)
        NoteOutputFailure("standard output", errno);
    return ok;
}

int FinishOutput(int exitCode) {
    errno = 0;
    // ferror also catches an earlier failed write that bypassed WriteOut; errno may then be 0,
    // giving "the write failed".
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        NoteOutputFailure("standard output", errno);
    if (!OutputFailed())
        return exitCode;
    std::fprintf(stderr, "tarvel-flash: %s\n", OutputFailureText().c_str());
    return 2;
}

} // namespace tarvel

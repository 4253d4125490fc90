// Worker processes on Windows: CreateProcess with pipes, a job object that ends the workers
// with their parent, and an event of each worker's own to ask it to stop (a console's control
// events reach only processes that share a console, which a station's service has not).
//
// Anonymous pipes cannot be waited on, so WaitForOutput looks into each pipe and sleeps on the
// wake-up event between looks: a few milliseconds late at worst, for a display redrawn every
// 200 ms.

#include "cli/worker_process.h"

#include "cli/worker_process_win32.h"
#include "core/system/win32_text.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <map>

namespace tarvel {

namespace {

// How WaitForOutput paces its looks into the pipes.
constexpr DWORD LOOK_PERIOD_MS = 5;
// The exit code of a worker ended by KillWorker.
constexpr UINT KILLED_CODE = 0xC000013A;

HANDLE g_wake = nullptr;

struct Child {
    HANDLE process = nullptr;
    HANDLE stop = nullptr; // set to ask the worker to end
    bool killed = false;
};
std::map<ProcessHandle, Child> g_children; // by process id; the gang's thread only

HANDLE Handle(PipeHandle pipe) {
    return reinterpret_cast<HANDLE>(pipe);
}

// One job for all workers: when the parent ends, however it ends, its last handle to the job
// closes and the system ends every worker in it.
HANDLE WorkerJob() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) reads it back:
// quoted where it holds blanks or quotes, with the backslashes before a quote doubled.
std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// An inheritable copy of handle, for one CreateProcess; nullptr on failure.
HANDLE Inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

std::string LastError() {
    return SystemErrorText(::GetLastError());
}

} // namespace

std::wstring CommandLineOf(const std::vector<std::string>& args) {
    std::wstring line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += L' ';
        line += QuoteArgument(Utf8ToWide(arg.c_str()));
    }
    return line;
}

bool StartWorker(const std::string& program, const std::vector<std::string>& args,
                 intptr_t firmware, WorkerPipes& worker, std::string& error) {
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!::CreatePipe(&outRead, &outWrite, nullptr, 0)) {
        error = LastError();
        return false;
    }
    if (!::CreatePipe(&errRead, &errWrite, nullptr, 0)) {
        error = LastError();
        ::CloseHandle(outRead);
        ::CloseHandle(outWrite);
        return false;
    }
    // Only this worker's three handles are inheritable, and only while it starts: a worker
    // that held another's pipe would keep that pipe open after the other ends.
    HANDLE input = nullptr;
    if (firmware >= 0) {
        // The worker reads the run's snapshot as its standard input, by offsets of its own.
        input = Inheritable(reinterpret_cast<HANDLE>(firmware));
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
        if (input == INVALID_HANDLE_VALUE)
            input = nullptr;
    }
    HANDLE out = Inheritable(outWrite);
    HANDLE err = Inheritable(errWrite);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE stop = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);

    bool ok = input && out && err && stop;
    PROCESS_INFORMATION info{};
    if (ok) {
        HANDLE inherited[4] = {input, out, err, stop};
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<char> attributeSpace(size);
        auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeSpace.data());
        bool listed = ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input;
        startup.StartupInfo.hStdOutput = out;
        startup.StartupInfo.hStdError = err;
        startup.lpAttributeList = listed ? attributes : nullptr;
        // A process group of its own: the console's Ctrl-C reaches the parent alone, which then
        // asks each worker to stop through its event. Without a console of its own, the parent
        // gives its workers none either (no window opens for them).
        DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                      (::GetConsoleWindow() ? 0 : CREATE_NO_WINDOW);
        std::wstring application = Utf8ToWide(program.c_str());
        std::wstring line = CommandLineOf(args);
        // The worker learns its stop event from its environment (see console_win32.cpp).
        wchar_t value[32];
        std::swprintf(value, 32, L"%llu",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stop)));
        ::SetEnvironmentVariableW(STOP_EVENT_VARIABLE, value);
        ok = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                              nullptr, nullptr, &startup.StartupInfo, &info) != 0;
        if (!ok)
            error = LastError();
        ::SetEnvironmentVariableW(STOP_EVENT_VARIABLE, nullptr);
        if (listed)
            ::DeleteProcThreadAttributeList(attributes);
    } else {
        error = LastError();
    }
    for (HANDLE h : {input, out, err})
        if (h)
            ::CloseHandle(h);
    if (!ok) {
        if (stop)
            ::CloseHandle(stop);
        ::CloseHandle(outRead);
        ::CloseHandle(errRead);
        return false;
    }
    if (HANDLE job = WorkerJob())
        ::AssignProcessToJobObject(job, info.hProcess); // refused inside some jobs: run anyway
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    ProcessHandle id = static_cast<ProcessHandle>(info.dwProcessId);
    g_children[id] = {info.hProcess, stop, false};
    worker = {id, reinterpret_cast<PipeHandle>(outRead), reinterpret_cast<PipeHandle>(errRead)};
    return true;
}

std::string WorkerFirmwarePath() {
    return "-";
}

namespace {

bool EndsWithNoCase(const std::wstring& text, const wchar_t* end) {
    const size_t n = std::wcslen(end);
    return text.size() >= n &&
           ::CompareStringOrdinal(text.c_str() + text.size() - n, -1, end, -1, TRUE) == CSTR_EQUAL;
}

// The program a command names, as cmd finds it: a name without an extension is looked for with
// each of PATHEXT's (.COM, .EXE, .BAT, .CMD by default), in the folder it names or on the
// search path; "" when none is found (the system then tells why).
std::wstring ProgramOf(const std::wstring& name) {
    const size_t slash = name.find_last_of(L"\\/:");
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash))
        return name;
    wchar_t exts[1024] = L"";
    DWORD length = ::GetEnvironmentVariableW(L"PATHEXT", exts, 1024);
    std::wstring list = length > 0 && length < 1024 ? exts : L".COM;.EXE;.BAT;.CMD";
    for (size_t at = 0; at <= list.size();) {
        size_t semicolon = list.find(L';', at);
        std::wstring ext =
            list.substr(at, semicolon == std::wstring::npos ? std::wstring::npos : semicolon - at);
        at = semicolon == std::wstring::npos ? list.size() + 1 : semicolon + 1;
        if (ext.empty())
            continue;
        std::wstring found(32768, L'\0');
        DWORD n = ::SearchPathW(nullptr, name.c_str(), ext.c_str(), 32768, found.data(), nullptr);
        if (n > 0 && n < 32768) {
            found.resize(n);
            DWORD attributes = ::GetFileAttributesW(found.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                return found;
        }
    }
    return L"";
}

} // namespace

CommandEnd RunCommand(const std::vector<std::string>& given, const std::vector<std::string>& env,
                      int limitMs, const std::function<bool()>& stop) {
    CommandEnd end;
    if (given.empty()) {
        end.error = "no command";
        return end;
    }
    std::vector<std::string> words = given;
    if (std::wstring program = ProgramOf(Utf8ToWide(words[0].c_str())); !program.empty()) {
        // A PowerShell script is no program: the system would say "Bad EXE format".
        if (EndsWithNoCase(program, L".ps1")) {
            end.error = "'" + words[0] +
                        "' is a PowerShell script, which runs through PowerShell: --on-result "
                        "\"powershell -NoProfile -File " +
                        WideToUtf8(program.c_str()) + "\"";
            return end;
        }
        words[0] = WideToUtf8(program.c_str());
    }
    // This process's environment, with the settings given taking the place of their names
    // (names compared without case, as the system does).
    std::vector<std::wstring> settings;
    for (const std::string& setting : env)
        settings.push_back(Utf8ToWide(setting.c_str()));
    auto nameOf = [](const std::wstring& entry) {
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        for (wchar_t& c : name)
            c = static_cast<wchar_t>(::towupper(c));
        return name;
    };
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            std::wstring entry = p;
            bool replaced = std::any_of(settings.begin(), settings.end(),
                                        [&](const auto& s) { return nameOf(s) == nameOf(entry); });
            if (!replaced)
                entries.push_back(entry);
        }
        ::FreeEnvironmentStringsW(block);
    }
    entries.insert(entries.end(), settings.begin(), settings.end());
    std::sort(entries.begin(), entries.end(),
              [&](const auto& a, const auto& b) { return nameOf(a) < nameOf(b); });
    std::wstring block;
    for (const std::wstring& entry : entries)
        block += entry + L'\0';
    block += L'\0';

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        input = nullptr;
    HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
    HANDLE output = errors && errors != INVALID_HANDLE_VALUE ? Inheritable(errors) : nullptr;
    std::vector<HANDLE> inherited;
    for (HANDLE h : {input, output})
        if (h)
            inherited.push_back(h);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributeSpace(size);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeSpace.data());
    bool listed = !inherited.empty() &&
                  ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                              inherited.data(), inherited.size() * sizeof(HANDLE),
                                              nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = listed ? attributes : nullptr;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED |
                  (listed ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                  (::GetConsoleWindow() ? 0 : CREATE_NO_WINDOW);
    std::wstring line = CommandLineOf(words);
    PROCESS_INFORMATION info{};
    bool ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, listed ? TRUE : FALSE, flags,
                               block.data(), nullptr, &startup.StartupInfo, &info) != 0;
    if (!ok)
        end.error = LastError();
    if (listed)
        ::DeleteProcThreadAttributeList(attributes);
    for (HANDLE h : {input, output})
        if (h)
            ::CloseHandle(h);
    if (!ok)
        return end;
    end.started = true;
    // A job of its own, so that what it starts ends with it when it is ended (as a process
    // group does on POSIX; a command that returns leaves what it started running); joined before
    // it runs a single instruction. Where the job is refused (an older system inside another
    // job), the command alone is ended.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job) {
        if (!::AssignProcessToJobObject(job, info.hProcess)) {
            ::CloseHandle(job);
            job = nullptr;
        }
    }
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(limitMs);
    bool ended = false;
    for (;;) {
        if (::WaitForSingleObject(info.hProcess, 20) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        const bool stopping = stop && stop();
        if (stopping || ::GetTickCount64() >= deadline) {
            (stopping ? end.stopped : end.timedOut) = true;
            break;
        }
    }
    if (!ended) {
        if (job)
            ::TerminateJobObject(job, KILLED_CODE);
        ::TerminateProcess(info.hProcess, KILLED_CODE);
        ::WaitForSingleObject(info.hProcess, INFINITE);
    } else {
        DWORD code = 0;
        ::GetExitCodeProcess(info.hProcess, &code);
        end.exited = true;
        end.status = static_cast<int>(code);
    }
    if (job)
        ::CloseHandle(job);
    ::CloseHandle(info.hProcess);
    return end;
}

bool PrepareWakeUp(std::string& error) {
    if (!g_wake)
        g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_wake) {
        error = LastError();
        return false;
    }
    return true;
}

void WakeUp() {
    if (g_wake)
        ::SetEvent(g_wake);
}

void ReleaseWakeUp() {
    if (g_wake)
        ::CloseHandle(g_wake);
    g_wake = nullptr;
}

void WaitForOutput(const std::vector<PipeHandle>& pipes, std::vector<bool>& ready, int timeoutMs) {
    ready.assign(pipes.size(), false);
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        bool any = false;
        for (size_t k = 0; k < pipes.size(); ++k) {
            DWORD available = 0;
            // A pipe that cannot be looked into has been closed by its worker: that is news.
            if (!::PeekNamedPipe(Handle(pipes[k]), nullptr, 0, nullptr, &available, nullptr) ||
                available > 0)
                ready[k] = any = true;
        }
        ULONGLONG now = ::GetTickCount64();
        if (any || now >= deadline)
            return;
        DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, LOOK_PERIOD_MS));
        if (g_wake && ::WaitForSingleObject(g_wake, step) == WAIT_OBJECT_0)
            return;
        if (!g_wake)
            ::Sleep(step);
    }
}

long ReadPipe(PipeHandle pipe, char* buffer, size_t size) {
    DWORD available = 0;
    if (!::PeekNamedPipe(Handle(pipe), nullptr, 0, nullptr, &available, nullptr))
        return 0; // the worker has closed it
    if (available == 0)
        return -1;
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, available));
    if (!::ReadFile(Handle(pipe), buffer, want, &got, nullptr))
        return 0;
    return static_cast<long>(got);
}

void ClosePipe(PipeHandle pipe) {
    ::CloseHandle(Handle(pipe));
}

bool WorkerEnded(ProcessHandle process, WorkerEnd& end) {
    auto found = g_children.find(process);
    end = {};
    if (found == g_children.end())
        return true; // lost: neither an exit nor a forced end is known
    HANDLE h = found->second.process;
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    PROCESS_MEMORY_COUNTERS memory{};
    if (::GetProcessMemoryInfo(h, &memory, sizeof memory))
        end.peakKib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    if (found->second.killed) {
        end.killed = true;
        end.killedBy = "a forced end (TerminateProcess)";
    } else if (code >= 0xC0000000u) { // an NTSTATUS failure: the process crashed
        char text[40];
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        end.killed = true;
        end.killedBy = text;
    } else {
        end.exited = true;
        end.status = static_cast<int>(code);
    }
    ::CloseHandle(h);
    ::CloseHandle(found->second.stop);
    g_children.erase(found);
    return true;
}

void AskWorkerToEnd(ProcessHandle process) {
    // The worker takes its event as it takes Ctrl-C: it stops and closes its link.
    auto found = g_children.find(process);
    if (found != g_children.end())
        ::SetEvent(found->second.stop);
}

void KillWorker(ProcessHandle process) {
    auto found = g_children.find(process);
    if (found == g_children.end())
        return;
    found->second.killed = true;
    ::TerminateProcess(found->second.process, KILLED_CODE);
}

long OwnPeakKib() {
    PROCESS_MEMORY_COUNTERS memory{};
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory))
        return 0;
    return static_cast<long>(memory.PeakWorkingSetSize / 1024);
}

} // namespace tarvel

// The console and the process on Windows: the wide command line, the console's output code page,
// virtual-terminal mode and control handler, and the module's path.

#include "cli/console.h"

#include "cli/worker_process_win32.h"
#include "core/system/win32_text.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <string>

namespace tarvel {

namespace {

void (*g_onInterrupt)() = nullptr;
// Whether standard output and standard error are consoles that take escape sequences.
bool g_liveLines[2] = {false, false};

BOOL WINAPI ControlHandler(DWORD type) {
    if (!g_onInterrupt)
        return FALSE;
    g_onInterrupt();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this handler returns: give the run its few seconds to stop its
        // workers and close its link. Leaving main ends the process before then.
        ::Sleep(4000);
    }
    return TRUE;
}

HANDLE StreamHandle(FILE* stream) {
    if (stream == stdout)
        return ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (stream == stderr)
        return ::GetStdHandle(STD_ERROR_HANDLE);
    return INVALID_HANDLE_VALUE;
}

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &mode) != 0;
}

// Switches escape sequences on for a console; false where the console does not take them
// (consoles before Windows 10), and for anything that is no console.
bool EnableSequences(HANDLE handle) {
    DWORD mode = 0;
    if (!IsConsole(handle) || !::GetConsoleMode(handle, &mode))
        return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// For each word of a command line as CommandLineToArgvW splits it, whether a quote of it stood in
// the line (a quoted word is taken as it is written). The program's name, the first word, ends
// at a blank outside quotes and knows no escapes.
std::vector<bool> QuotedWords(const wchar_t* line) {
    std::vector<bool> quoted;
    const wchar_t* p = line;
    bool inQuotes = false, any = false;
    for (; *p && (inQuotes || (*p != L' ' && *p != L'\t')); ++p)
        if (*p == L'"') {
            inQuotes = !inQuotes;
            any = true;
        }
    quoted.push_back(any);
    for (;;) {
        while (*p == L' ' || *p == L'\t')
            ++p;
        if (!*p)
            return quoted;
        inQuotes = any = false;
        while (*p && (inQuotes || (*p != L' ' && *p != L'\t'))) {
            size_t slashes = 0;
            while (*p == L'\\') {
                ++slashes;
                ++p;
            }
            if (*p == L'"') {
                if (slashes % 2 == 1) { // an escaped quote: text
                    ++p;
                    continue;
                }
                if (inQuotes && p[1] == L'"') { // "" inside quotes: a quote that is text
                    p += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                any = true;
                ++p;
            } else if (slashes == 0 && *p) {
                ++p;
            }
        }
        quoted.push_back(any);
    }
}

// A word with * or ? as the C runtime's wildcard expansion takes it, as cmd leaves it to the
// program: the files and folders it matches, in name order, with the word's folder before
// each; the word itself where it matches none, is quoted, or names a device path (\\?\...).
void ExpandWildcards(const std::wstring& word, std::vector<std::string>& words) {
    if (word.find_first_of(L"*?") == std::wstring::npos || word.rfind(L"\\\\?\\", 0) == 0 ||
        word.rfind(L"\\\\.\\", 0) == 0) {
        words.push_back(WideToUtf8(word.c_str()));
        return;
    }
    const size_t slash = word.find_last_of(L"\\/:");
    const std::wstring folder = slash == std::wstring::npos ? L"" : word.substr(0, slash + 1);
    if (folder.find_first_of(L"*?") != std::wstring::npos) { // wildcards name files, not folders
        words.push_back(WideToUtf8(word.c_str()));
        return;
    }
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    HANDLE search =
        ::FindFirstFileExW(word.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::wcscmp(data.cFileName, L".") != 0 && std::wcscmp(data.cFileName, L"..") != 0)
                found.push_back(folder + data.cFileName);
        } while (::FindNextFileW(search, &data));
        ::FindClose(search);
    }
    if (found.empty()) {
        words.push_back(WideToUtf8(word.c_str()));
        return;
    }
    std::sort(found.begin(), found.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    for (const std::wstring& name : found)
        words.push_back(WideToUtf8(name.c_str()));
}

} // namespace

std::vector<std::string> StartConsole(int argc, char** argv) {
    ::SetConsoleOutputCP(CP_UTF8); // the program writes UTF-8
    g_liveLines[0] = EnableSequences(::GetStdHandle(STD_OUTPUT_HANDLE));
    g_liveLines[1] = EnableSequences(::GetStdHandle(STD_ERROR_HANDLE));
    // The narrow argv is in the ANSI code page, which cannot hold every file name: the wide
    // command line can.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    // cmd hands wildcards to the program: those of unquoted words are expanded here.
    const std::vector<bool> quoted = QuotedWords(::GetCommandLineW());
    const bool counted = quoted.size() == static_cast<size_t>(count);
    std::vector<std::string> words;
    for (int k = 0; k < count; ++k) {
        if (k > 0 && counted && !quoted[k])
            ExpandWildcards(wide[k], words);
        else
            words.push_back(WideToUtf8(wide[k]));
    }
    ::LocalFree(wide);
    return words;
}

std::string OwnProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return WideToUtf8(path.c_str());
        }
        path.resize(path.size() * 2); // a long path: ask again with room for it
    }
}

void CALLBACK StopEventSet(void*, BOOLEAN) {
    if (g_onInterrupt)
        g_onInterrupt();
}

void OnInterrupt(void (*handler)()) {
    g_onInterrupt = handler;
    ::SetConsoleCtrlHandler(ControlHandler, TRUE);
    // A worker of a run over several targets is asked to stop through an event its parent
    // handed it; the system's wait thread calls the handler when it is set.
    wchar_t value[32] = L"";
    DWORD n = ::GetEnvironmentVariableW(STOP_EVENT_VARIABLE, value, 32);
    if (n == 0 || n >= 32)
        return;
    ::SetEnvironmentVariableW(STOP_EVENT_VARIABLE, nullptr); // not handed on to anything started
    HANDLE stop =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value, nullptr, 10)));
    HANDLE wait = nullptr;
    ::RegisterWaitForSingleObject(&wait, stop, StopEventSet, nullptr, INFINITE, WT_EXECUTEONLYONCE);
}

void OnTerminalResize(void (*)()) {
    // A console tells of a new size only through its input queue, which this program does not
    // read. Nothing is lost: TerminalColumns asks anew on every redraw.
}

size_t RaiseOpenFileLimit() {
    return 0; // handles have no per-process limit that a run of workers could reach
}

bool IsTerminal(FILE* stream) {
    if (stream == stdout)
        return g_liveLines[0];
    if (stream == stderr)
        return g_liveLines[1];
    return false; // a file the program opened itself
}

size_t TerminalColumns(FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE handle = StreamHandle(stream);
    if (IsConsole(handle) && ::GetConsoleScreenBufferInfo(handle, &info)) {
        long columns = long(info.srWindow.Right) - long(info.srWindow.Left) + 1;
        if (columns > 0)
            return static_cast<size_t>(columns);
    }
    return 80;
}

bool ConsoleOfItsOwn() {
    // A console made for this program alone has this process attached and no other (cmd,
    // PowerShell and Windows Terminal's shell share theirs).
    DWORD attached[2] = {0, 0};
    return ::GetConsoleWindow() != nullptr && ::GetConsoleProcessList(attached, 2) == 1;
}

void WaitForKey(int seconds) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!IsConsole(input))
        return;
    ::FlushConsoleInputBuffer(input);
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    while (::GetTickCount64() < end) {
        if (::WaitForSingleObject(input, 200) != WAIT_OBJECT_0)
            continue;
        INPUT_RECORD record;
        DWORD read = 0;
        if (!::ReadConsoleInputW(input, &record, 1, &read) || read == 0)
            return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return;
    }
}

} // namespace tarvel

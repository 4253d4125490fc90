// Workers get their arguments through one command line: every argument must come back as it
// was given, as the C runtime and CommandLineToArgvW split it.

#include "cli/worker_process_win32.h"
#include "core/system/win32_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

using namespace tarvel;

TEST(WorkerCommandLine, EveryArgumentComesBackAsGiven) {
    const std::vector<std::string> args = {
        "C:\\Program Files\\Tarvel\\tarvel-flash.exe",
        "flash",
        "-",
        "",                               // an empty argument stays one
        "C:\\firmware\\new build\\a.hex", // blanks
        "say \"hi\"",                     // quotes
        "ends in a backslash\\",          // a backslash before the closing quote
        "C:\\dir\\\\",                    // two of them
        "back\\\\\"quote",                // backslashes before a quote
        "Zürich Prüfstand ✓",             // outside ASCII
        "tab\there",
    };
    std::wstring line = CommandLineOf(args);
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size())) << WideToUtf8(line.c_str());
    for (int k = 0; k < count; ++k)
        EXPECT_EQ(WideToUtf8(split[k]), args[static_cast<size_t>(k)]) << k;
    ::LocalFree(split);
}

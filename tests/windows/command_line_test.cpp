// Workers get their arguments through one command line: every argument must come back as it
// was given, as the C runtime and CommandLineToArgvW split it.

#include "cli/worker_process_win32.h"
#include "core/system/win32_text.h"
#include "core/system/words.h"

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

// The words of a targets file line or an --on-result value are what Windows itself makes of
// them as a command line.
TEST(WorkerCommandLine, WordsAreSplitAsWindowsSplitsACommandLine) {
    for (const char* line :
         {R"(C:\fx\lamp.bat)", R"("C:\my dir\lamp.bat" a)", R"(--serial \\.\COM12)",
          R"(--usb \\?\hid#vid_04d8&pid_003c#7&1a2b#{4d1e55b2-f16f-11cf-88cb-001111000030})",
          R"(cmd /c C:\fx\x.exe)", R"(lamp 'two words' "a \"b\"")", R"(a\\\"b "c\\" d)", R"("" x)",
          R"(lamp "C:\my dir)", "Zürich \"Prüf stand\"", R"("say ""hi""" x)"}) {
        std::vector<std::string> words;
        std::string error;
        ASSERT_TRUE(SplitWords(line, words, error)) << line;
        int count = 0;
        std::wstring command = L"program.exe " + Utf8ToWide(line);
        wchar_t** argv = ::CommandLineToArgvW(command.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> windows;
        for (int k = 1; k < count; ++k)
            windows.push_back(WideToUtf8(argv[k]));
        ::LocalFree(argv);
        EXPECT_EQ(words, windows) << line;
    }
}

// How a line becomes words: a shell's rules on POSIX systems, a Windows command line's on
// Windows (both splitters run on both systems; each system's choice is tested in its own suite).

#include "core/system/words.h"

#include <gtest/gtest.h>

using namespace tarvel;

namespace {

struct WordsCase {
    const char* line;
    std::vector<std::string> posix, windows;
};

} // namespace

TEST(Words, EachSystemSplitsAsItsUsersWrite) {
    const WordsCase cases[] = {
        {R"(--udp 127.0.0.1:5001)", {"--udp", "127.0.0.1:5001"}, {"--udp", "127.0.0.1:5001"}},
        {R"(C:\fx\lamp.bat)", {"C:fxlamp.bat"}, {R"(C:\fx\lamp.bat)"}},
        {R"("C:\my dir\lamp.bat" a)",
         {R"(C:\my dir\lamp.bat)", "a"},
         {R"(C:\my dir\lamp.bat)", "a"}},
        {R"(--serial \\.\COM12)", {"--serial", R"(\.COM12)"}, {"--serial", R"(\\.\COM12)"}},
        {R"(--usb \\?\hid#vid_04d8&pid_003c#7&1a2b#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         {"--usb", R"(\?hid#vid_04d8&pid_003c#7&1a2b#{4d1e55b2-f16f-11cf-88cb-001111000030})"},
         {"--usb", R"(\\?\hid#vid_04d8&pid_003c#7&1a2b#{4d1e55b2-f16f-11cf-88cb-001111000030})"}},
        {R"(cmd /c C:\fx\x.exe)", {"cmd", "/c", "C:fxx.exe"}, {"cmd", "/c", R"(C:\fx\x.exe)"}},
        {R"(lamp 'two words' "a \"b\"")",
         {"lamp", "two words", R"(a "b")"},
         {"lamp", "'two", "words'", R"(a "b")"}},
        {R"(a\\\"b "c\\" d)", {R"(a\"b)", R"(c\)", "d"}, {R"(a\"b)", R"(c\)", "d"}},
        {R"("say ""hi""" x)", {"say hi", "x"}, {R"(say "hi")", "x"}},
        {"--serial COM5 # the left socket", {"--serial", "COM5"}, {"--serial", "COM5"}},
        {"a\tb\r", {"a", "b"}, {"a", "b"}},
        {R"("" x)", {"", "x"}, {"", "x"}},
    };
    for (const WordsCase& c : cases) {
        std::vector<std::string> posix, windows;
        std::string error;
        EXPECT_TRUE(SplitPosixWords(c.line, posix, error)) << c.line << ": " << error;
        EXPECT_EQ(posix, c.posix) << c.line;
        EXPECT_TRUE(SplitWindowsWords(c.line, windows, error)) << c.line;
        EXPECT_EQ(windows, c.windows) << c.line;
    }
    // An open quote: refused by the shell's rules, running to the end by Windows'.
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(SplitPosixWords(R"(lamp "C:\my dir)", words, error));
    EXPECT_EQ(error, "a quote \" is not closed");
    words.clear();
    EXPECT_TRUE(SplitWindowsWords(R"(lamp "C:\my dir)", words, error));
    EXPECT_EQ(words, (std::vector<std::string>{"lamp", R"(C:\my dir)"}));
}

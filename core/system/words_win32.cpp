// Words on Windows: a program's command line rules, where a backslash is a path's separator.

#include "core/system/words.h"

namespace tarvel {

bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    return SplitWindowsWords(line, words, error);
}

const char* WordRules() {
    return "as Windows splits a command line: blanks separate, \"...\" quotes, a backslash is\n"
           "text (C:\\fx\\lamp.bat, \\\\.\\COM12) unless it comes before a quote";
}

} // namespace tarvel

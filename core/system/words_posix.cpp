// Words on POSIX systems: a shell's rules, as scripts and targets files written there expect.

#include "core/system/words.h"

namespace tarvel {

bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    return SplitPosixWords(line, words, error);
}

const char* WordRules() {
    return "as a shell splits them: blanks separate, '...' and \"...\" quote, a backslash keeps\n"
           "the next character";
}

} // namespace tarvel

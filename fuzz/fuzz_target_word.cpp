// The library's target words on arbitrary bytes: never a crash; a word that parses names a
// target whose canonical name parses again to the same target; one that does not has one line.

#include "session/target_word.h"

#include <cstdlib>
#include <string>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string word(reinterpret_cast<const char*>(data), size);
    CliTarget target;
    std::string error;
    if (!ParseTargetWord(word, target, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    // serial:PORT@BAUD names itself without the baud rate; the rest of the target is the same.
    CliTarget again;
    std::string name = target.Name();
    if (!ParseTargetWord(name, again, error) || again.Name() != name ||
        again.linkType != target.linkType)
        std::abort();
    return 0;
}

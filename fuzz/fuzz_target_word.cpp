// The library's target words on arbitrary bytes: never a crash; a word that parses names a
// target whose canonical name parses again; one that does not gets one line.

#include "core/session/target_word.h"

#include <cstdlib>
#include <string>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string word(reinterpret_cast<const char*>(data), size);
    DeviceTarget target;
    std::string error;
    if (!ParseTargetWord(word, target, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    // The canonical name (serial:PORT@BAUD names itself without the rate) names the same link
    // again; the same target too, unless a device path ends in what reads as @BAUD.
    DeviceTarget again;
    std::string name = target.Name();
    if (!ParseTargetWord(name, again, error) || again.linkType != target.linkType)
        std::abort();
    if (name.find('@') == std::string::npos && again.Name() != name)
        std::abort();
    return 0;
}

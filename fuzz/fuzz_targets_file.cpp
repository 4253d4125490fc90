// A targets file of arbitrary text: refused with "NAME:LINE: reason" on one line, or read into
// targets that each name themselves again.

#include "cli/options.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<DeviceTarget> targets;
    std::string error;
    if (!ParseTargetsText(text, "bench.txt", targets, error)) {
        if (error.rfind("bench.txt:", 0) != 0 || error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    for (const DeviceTarget& target : targets) {
        std::vector<DeviceTarget> again;
        std::string line;
        for (const auto& a : target.Arguments())
            line += QuoteWord(a) + " ";
        if (!ParseTargetsText(line, "again", again, error) || again.size() != 1 ||
            again[0].Name() != target.Name())
            std::abort();
    }
    return 0;
}

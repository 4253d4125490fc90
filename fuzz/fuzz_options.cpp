// tarvel-flash's option parser on arbitrary words: it never crashes, a misuse is one line, and a
// parse that runs names at least one target, each of which names itself again.

#include "cli/options.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Help and version text (a short flag group such as -qh asks for help) go nowhere.
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::vector<std::string> words{"tarvel-flash"};
    std::string word;
    for (size_t k = 0; k <= size; ++k) {
        if (k == size || data[k] == 0) {
            // A targets file would be read from the disk, and help text is long.
            if (word != "--targets" && word != "--help" && word != "-h")
                words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[k]);
        }
    }
    if (words.size() > 64)
        return 0;
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    CliOptions options;
    std::string error;
    switch (ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error)) {
    case ParseOutcome::Usage:
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort();
        break;
    case ParseOutcome::Run:
        if (options.targets.empty() || options.command == CliCommand::None)
            std::abort();
        for (const DeviceTarget& target : options.targets) {
            std::vector<std::string> again = target.Arguments();
            again.insert(again.begin(), {"tarvel-flash", "version"});
            std::vector<char*> args;
            for (auto& a : again)
                args.push_back(a.data());
            CliOptions reparsed;
            std::string why;
            if (ParseCommandLine(static_cast<int>(args.size()), args.data(), reparsed, why) !=
                    ParseOutcome::Run ||
                reparsed.targets.size() != 1 || reparsed.targets[0].Name() != target.Name())
                std::abort();
        }
        break;
    case ParseOutcome::Exit0:
        break;
    }
    return 0;
}

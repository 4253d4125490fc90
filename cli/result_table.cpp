#include "cli/result_table.h"

#include "cli/terminal.h"

#include <cstdio>

namespace tarvel {

// The table fits 80 columns; targets longer than their column are shortened in the middle, and
// each failure follows with its target in full.
void PrintResultTable(const std::vector<ResultRow>& rows) {
    constexpr int NAME = 21;
    std::printf("%-*s %-7s %-19s %7s %6s %7s %6s\n", NAME, "target", "version", "result", "time",
                "KB/s", "resends", "rounds");
    for (const ResultRow& row : rows) {
        const BoardResult& r = *row.result;
        double kbps = r.programSeconds > 0 ? r.bytes / 1024.0 / r.programSeconds : 0;
        char kb[16] = "-";
        if (kbps > 0)
            std::snprintf(kb, sizeof kb, "%.1f", kbps);
        std::string rounds = r.rounds.empty() ? "-" : std::to_string(r.rounds.size());
        std::printf("%-*s %-7s %-19s %6.1fs %6s %7u %6s\n", NAME,
                    ShortenMiddle(row.name, NAME).c_str(),
                    r.version.empty() ? "-" : r.version.c_str(), StatusName(r.status), r.seconds,
                    kb, r.retransmissions, rounds.c_str());
    }
    for (const ResultRow& row : rows) {
        const std::string& error = row.result->error;
        if (error.empty())
            continue;
        if (error.rfind(row.name + " ", 0) == 0 || error.rfind(row.name + ":", 0) == 0)
            std::printf("%s\n", error.c_str()); // it names its target already
        else
            std::printf("%s: %s\n", row.name.c_str(), error.c_str());
    }
}

} // namespace tarvel

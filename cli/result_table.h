#pragma once
// The table a run over several targets ends with on a terminal: a line per target (version,
// status, time, KB/s, resends, rounds), then each failure with its target in full.

#include "board/board_result.h"

#include <string>
#include <vector>

namespace tarvel {

struct ResultRow {
    std::string name;          // the target as the run names it
    const BoardResult* result; // what it came to
};

// Writes the table on standard output.
void PrintResultTable(const std::vector<ResultRow>& rows);

} // namespace tarvel

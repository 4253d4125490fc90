#pragma once
// tarvel-flash history: the boards that results files (--results) and --json output record,
// found again by serial number, target, time, status, run or firmware; a table for a person,
// JSON Lines for a program, or a summary (boards, passed, failed, yield, per station).

#include "records/record_reader.h"

namespace tarvel {

struct HistoryQuery : RecordQuery {
    bool json = false;
    bool summary = false;
};

int RunHistory(const HistoryQuery& query);

} // namespace tarvel

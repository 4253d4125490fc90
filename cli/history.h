#pragma once
// tarvel-flash history: the boards that results files (--results) and --json output record,
// found again by serial number, target, time, status, run or firmware; a table for a person,
// JSON Lines for a program, or a summary (boards, passed, failed, yield, per station). A line
// that is not a record (torn by a kill, or another program's) is counted and named, never
// fatal.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

struct HistoryQuery {
    std::vector<std::string> files;
    bool serialGiven = false;
    uint64_t serialNumber = 0;
    std::string target, status, run, firmware; // firmware: a SHA-256 prefix, lowercase
    bool sinceGiven = false, untilGiven = false;
    std::chrono::system_clock::time_point since{}, until{};
    bool json = false;
    bool summary = false;
};

// What history reads of a result line; views into the line, strings unescaped where they had
// escapes (kept in own*).
struct BoardRecord {
    std::string_view event, started, ended, run, host, stationId, operatorName, target, slot,
        status, imageSha256, error;
    bool serialGiven = false;
    uint64_t serialNumber = 0;
    double seconds = 0;
    std::vector<std::string_view> fileSha256;
    std::deque<std::string> owned; // unescaped copies the views above point into (a deque:
                                   // adding one moves none)
};

// Reads one JSON Lines line as a record: false when it is no JSON object (torn, or not JSON).
// Fields it does not know are skipped; a line of another kind (a phase event) reads with its
// event and nothing else of use.
bool ScanRecord(std::string_view line, BoardRecord& record);

// Whether record is a board result that query selects.
bool Selected(const HistoryQuery& query, const BoardRecord& record);

int RunHistory(const HistoryQuery& query);

} // namespace tarvel

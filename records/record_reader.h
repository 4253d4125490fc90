#pragma once
// The one reader of production records: results files and --json output read line by line,
// each line a board's result, a run's summary or another event, the boards a query selects
// told to a visitor. A line that is not a record (torn by a kill, or another program's) and a
// line of a newer schema than this reader's are reported as such, never fatal.

#include "records/board_record.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// Which boards: each filter given must match.
struct RecordQuery {
    std::vector<std::string> files; // "-": standard input
    bool serialGiven = false;
    uint64_t serialNumber = 0;
    std::string target, status, run, firmware; // firmware: a SHA-256 prefix, lowercase
    bool sinceGiven = false, untilGiven = false;
    std::chrono::system_clock::time_point since{}, until{};
};

// What the reader takes of a line; views into the line, strings unescaped where they had
// escapes (kept in owned).
struct BoardRecord {
    std::string_view event, started, ended, run, host, stationId, operatorName, target, slot,
        status, imageSha256, error;
    int schema = 0; // 0: written before records carried one; -1: not a number this reader takes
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
bool Selected(const RecordQuery& query, const BoardRecord& record);

// Told what the reader finds, in the files' order.
class CRecordVisitor {
public:
    virtual ~CRecordVisitor() = default;
    // A board's result the query selects: its line (without its line end) and what it holds.
    virtual void Record(std::string_view line, const BoardRecord& record) = 0;
    // Line number of path is not a record.
    virtual void Damaged(const std::string& path, long line) = 0;
    // Line number of path is a record of a newer schema than this reader's.
    virtual void Newer(const std::string& path, long line, int schema) = 0;
    // path could not be opened (opening) or read to its end: the system's error number.
    virtual void Unreadable(const std::string& path, int error, bool opening) = 0;
};

void ReadRecords(const RecordQuery& query, CRecordVisitor& visitor);

} // namespace tarvel

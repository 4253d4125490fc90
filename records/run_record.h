#pragma once
// What makes a result line a production record on its own: when (UTC, to the millisecond),
// which run (an id of its own), where (the host, the station's id, its operator) and by which
// tarvel; and the results file the run keeps its lines in.

#include "records/results_file.h"

#include <chrono>
#include <memory>
#include <string>

namespace tarvel {

using WallClock = std::chrono::system_clock;

struct RunRecord {
    std::string run;                     // 32 hex digits, random, the same on every line of the run
    std::string host;                    // this host's name
    std::string stationId, operatorName; // "" when not given
    WallClock::time_point started{};
    std::shared_ptr<CResultsFile> results; // open for the run; none without
    std::string resultsPath;               // the results file as the user named it
};

// A station id or operator name as a record may hold it: 1 to 100 bytes of UTF-8 text without
// control characters, so that a name is written as it was given and two names stay two.
bool RecordNameOk(const std::string& name);
constexpr const char* RECORD_NAME_RULE = "1 to 100 bytes of UTF-8 text, no control characters";

// A run id: 128 random bits as 32 lowercase hex digits.
std::string NewRunId();
// "2026-12-18T10:31:40.123Z".
std::string IsoTime(WallClock::time_point time);
// Reads IsoTime's form, and also a date alone ("2026-12-18": its start), a time without
// seconds or without fractions, and a "+hh:mm" offset for Z. False when it is none of these.
bool ParseIsoTime(const std::string& text, WallClock::time_point& time);

} // namespace tarvel

#pragma once
// What makes a result line a production record on its own: when (UTC, to the millisecond),
// which run (an id of its own), where (the host, --station-id, --operator) and by which
// tarvel-flash; and the --results file the run keeps its lines in.

#include "cli/results_file.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tarvel {

using WallClock = std::chrono::system_clock;

struct RunRecord {
    std::string run;                     // 32 hex digits, random, the same on every line of the run
    std::string host;                    // this host's name
    std::string stationId, operatorName; // --station-id, --operator; "" when not given
    WallClock::time_point started{};
    std::shared_ptr<CResultsFile> results; // --results, open for the run; none without
};

// A run id: 128 random bits as 32 lowercase hex digits.
std::string NewRunId();
// "2026-12-18T10:31:40.123Z".
std::string IsoTime(WallClock::time_point time);
// Reads IsoTime's form, and also a date alone ("2026-12-18": its start), a time without
// seconds or without fractions, and a "+hh:mm" offset for Z. False when it is none of these.
bool ParseIsoTime(const std::string& text, WallClock::time_point& time);

// Adds the run's fields to a result or summary event: run, host, station_id and operator when
// given, tarvel (the program's version).
void AddRunFields(nlohmann::json& event, const RunRecord& record);

} // namespace tarvel

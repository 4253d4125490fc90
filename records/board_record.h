#pragma once
// The production record: one JSON line per board result and per run summary, its field names
// and meanings defined here once, and the one writer every front end keeps records with.
//
//   {"event":"result","schema":1,"target":T,"status":S,"exit":n,"seconds":x,...,"run":R,
//    "host":H,"station_id":I,"operator":O,"tarvel":V}
//   {"event":"summary","schema":1,"targets":n,"ok":n,"failed":n,"seconds":x,"started":..,...}
//
// schema: the record's version. It grows only when a field's meaning changes (a field added
// leaves it); a reader reads its own schema and older ones (lines from before the number was
// written read as schema 0, the same fields).

#include "board/board_result.h"
#include "records/run_record.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarvel {

constexpr int RECORD_SCHEMA = 1;

// A board's result as its record's fields (without the run's).
nlohmann::json ResultRecord(const BoardResult& result);
// Reads a result line back; false when it is not one.
bool ReadResultRecord(const nlohmann::json& record, BoardResult& result);
// Each file of a firmware with its format and its own range and CRC (and SHA-256).
nlohmann::json FilesJson(const std::vector<FirmwarePart>& parts);
// A run's summary: its boards, those that passed and those that did not.
nlohmann::json SummaryRecord(int targets, int ok, int failed, double seconds);

// Adds the run's fields to a result or summary: schema, run, host, station_id and operator
// when given, tarvel (the program's version).
void AddRunFields(nlohmann::json& record, const RunRecord& run);
// A record as one line of JSON Lines, its line end included.
std::string RecordLine(const nlohmann::json& record);

// What keeping a board's record came to: the line as it is to be told (its status changed
// when it could not be kept), and why it was not kept ("" when it was, or none was asked for).
struct KeptRecord {
    std::string line;
    std::string failure; // the results file's reason, for the front end's output failure
};

// Keeps a board's record, the board's last step: the run's fields added to record (made from
// result, with the caller's fields), appended to the run's results file (when it has one and
// keep is true), whole and on the disk. A record that could not be kept makes a board that was
// ok BoardStatus::Unrecorded and adds why to the error of one that was not, in result and in
// the line, with exit status 2 at least.
KeptRecord KeepBoardRecord(const RunRecord& run, BoardResult& result, nlohmann::json record,
                           bool keep = true);
// Keeps a run's summary as KeepBoardRecord keeps a board's (its started and ended added).
KeptRecord KeepSummaryRecord(const RunRecord& run, nlohmann::json record, bool keep = true);

} // namespace tarvel

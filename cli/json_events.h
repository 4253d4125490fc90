#pragma once
// The JSON Lines that tarvel-flash writes with --json, one object a line on stdout:
//   {"event":"warning","file":F,"message":M}                    of the firmware file, before
//   results
//   {"event":"start","target":T,"pid":N}                        a worker began (several targets)
//   {"event":"phase","target":T,"phase":"erasing","round":1}    connecting, erasing, ...
//   {"event":"progress","target":T,"records":n,"total":m}       programming, a few a second
//   {"event":"result","target":T,"status":S,"exit":n,...}       one per target, when it ends
//   {"event":"summary","targets":n,"ok":n,"failed":n,"seconds":x}
// A worker of a run over several targets is tarvel-flash itself for one target with --json:
// the parent reads these same lines.

#include "cli/board_plans.h"
#include "records/board_record.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace tarvel {

// Tells each warning of a firmware file on stderr and, with json, as a warning event.
void TellWarnings(const std::string& file, const std::vector<std::string>& warnings, bool json);
// An event as one line of JSON Lines, its line end included.
std::string JsonLineText(const nlohmann::json& event);
// Writes one JSON line on stdout and flushes it.
void WriteJsonLine(const nlohmann::json& event);
// A summary as the run's record (KeepSummaryRecord), then written on stdout with --json. A
// results file that cannot be written stops the run as any output failure does. refused: a
// run refused before any board was touched, whose lines (a summary, or a board's result) are
// told but not kept. Returns the line as told, its line end included.
std::string TellRecord(const CliOptions& options, nlohmann::json event, bool refused = false);
// A board's result (its record made from result, with the caller's fields) kept as the
// board's last step (KeepBoardRecord: a record that could not be kept makes a board that was
// ok "unrecorded"), then told as TellRecord tells it. Returns the line as told.
std::string TellResult(const CliOptions& options, BoardResult& result, nlohmann::json event,
                       bool refused = false);

// Reports a session as JSON Lines: phases (with their flash round), and progress at most every
// 250 ms (and at 100%), never lower than what was told since programming began. Log lines go
// into the result; notes go to stderr.
class CJsonReporter final : public CCliBoardEvents {
public:
    CJsonReporter(std::string target, std::string file)
        : m_target(std::move(target)), m_file(std::move(file)) {}
    void Log(const std::string&) override {}
    void Phase(BoardPhase phase, int round) override;
    void Progress(int32_t records, int32_t total) override;
    void Note(const std::string& text) override;
    void Warning(const std::string& text) override;
    void SerialNumber(uint64_t number) override;
    // Writes the last progress held back by the rate limit.
    void Flush();

private:
    std::string m_target;
    std::string m_file;         // the firmware file, as its warnings name it
    int32_t m_lastRecords = -1; // told last; progress never goes below it within a phase
    int32_t m_pendingRecords = -1, m_pendingTotal = 0;
    std::chrono::steady_clock::time_point m_lastProgress{};
};

} // namespace tarvel

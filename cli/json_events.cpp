#include "cli/json_events.h"

#include "cli/output.h"

#include <cstdio>

namespace tarvel {

using nlohmann::json;

std::string JsonLineText(const json& event) {
    return RecordLine(event);
}

void WriteJsonLine(const json& event) {
    WriteOut(JsonLineText(event));
}

std::string TellRecord(const CliOptions& options, json event, bool refused) {
    KeptRecord kept;
    if (event.value("event", "") == "summary") {
        kept = KeepSummaryRecord(options.record, std::move(event), !refused);
    } else { // a board's result refused before the board was touched: told, never kept
        AddRunFields(event, options.record);
        kept.line = RecordLine(event);
    }
    if (!kept.failure.empty())
        NoteOutputFailure("the results file '" + options.results + "'", kept.failure);
    if (options.json)
        WriteOut(kept.line);
    return kept.line;
}

std::string TellResult(const CliOptions& options, BoardResult& result, json event, bool refused) {
    KeptRecord kept = KeepBoardRecord(options.record, result, std::move(event), !refused);
    if (!kept.failure.empty())
        NoteOutputFailure("the results file '" + options.results + "'", kept.failure);
    if (options.json)
        WriteOut(kept.line);
    return kept.line;
}

void TellWarnings(const std::string& file, const std::vector<std::string>& warnings, bool json) {
    for (const std::string& warning : warnings) {
        std::fprintf(stderr, "tarvel-flash: warning: %s\n", warning.c_str());
        // The bool parameter hides the json alias here, so the event is passed as a bare braced
        // list that converts to WriteJsonLine's argument.
        if (json)
            WriteJsonLine({{"event", "warning"}, {"file", file}, {"message", warning}});
    }
}

void CJsonReporter::Warning(const std::string& text) {
    Note("warning: " + text);
    WriteJsonLine({{"event", "warning"}, {"file", m_file}, {"message", text}});
}

void CJsonReporter::SerialNumber(uint64_t number) {
    CBoardEvents::SerialNumber(number);
    WriteJsonLine({{"event", "serial_number"}, {"target", m_target}, {"serial_number", number}});
}

void CJsonReporter::Phase(BoardPhase phase, int round) {
    Flush();
    json event = {{"event", "phase"}, {"target", m_target}, {"phase", PhaseName(phase)}};
    if (round > 0)
        event["round"] = round;
    WriteJsonLine(event);
    m_lastRecords = -1; // a new programming run counts from its start
    m_pendingRecords = -1;
}

void CJsonReporter::Progress(int32_t records, int32_t total) {
    auto now = std::chrono::steady_clock::now();
    bool done = total > 0 && records >= total;
    // A request issued again reads the file from its start: what was told stands.
    if (records <= m_lastRecords || records <= m_pendingRecords)
        return;
    // With 10 told at 0 ms, 20 at 100 ms is held, and 30 at 300 ms is told in its place. The final
    // count skips the limit. No timer writes a held count: it waits for Flush or gives way to a
    // higher one.
    if (!done && now - m_lastProgress < std::chrono::milliseconds(250)) {
        m_pendingRecords = records;
        m_pendingTotal = total;
        return;
    }
    m_pendingRecords = -1;
    m_lastRecords = records;
    m_lastProgress = now;
    WriteJsonLine(
        {{"event", "progress"}, {"target", m_target}, {"records", records}, {"total", total}});
}

// A second call writes nothing, as the first clears the held count. m_lastProgress is left alone,
// so the limit still counts from the last line that Progress wrote.
void CJsonReporter::Flush() {
    if (m_pendingRecords < 0 || m_pendingRecords == m_lastRecords)
        return;
    m_lastRecords = m_pendingRecords;
    m_pendingRecords = -1;
    WriteJsonLine({{"event", "progress"},
                   {"target", m_target},
                   {"records", m_lastRecords},
                   {"total", m_pendingTotal}});
}

void CJsonReporter::Note(const std::string& text) {
    std::fprintf(stderr, "tarvel-flash: %s: %s\n", m_target.c_str(), text.c_str());
}

} // namespace tarvel

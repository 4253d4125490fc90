#include "cli/json_events.h"

#include "core/image/firmware_formats.h"

#include "cli/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarvel {

using nlohmann::json;

namespace {

// Seconds to the millisecond (scale 1000), KB/s to a tenth (scale 10).
double Rounded(double value, double scale) {
    return std::round(value * scale) / scale;
}

} // namespace

json FilesJson(const std::vector<FirmwarePart>& parts) {
    json files = json::array();
    for (const FirmwarePart& part : parts)
        files.push_back({{"file", part.path},
                         {"format", FormatWord(part.format)},
                         {"start", part.start},
                         {"length", part.length},
                         {"crc", part.crc}});
    for (size_t k = 0; k < parts.size(); ++k)
        if (!parts[k].sha256.empty())
            files[k]["sha256"] = parts[k].sha256;
    return files;
}

json ResultEvent(const TargetResult& r) {
    json event = {{"event", "result"},
                  {"target", r.target},
                  {"status", StatusName(r.status)},
                  {"exit", r.exitCode},
                  {"seconds", Rounded(r.seconds, 1000)},
                  {"retransmissions", r.retransmissions},
                  {"log", r.log}};
    if (!r.version.empty())
        event["version"] = r.version;
    if (r.startedAt != WallClock::time_point{}) {
        event["started"] = IsoTime(r.startedAt);
        event["ended"] = IsoTime(r.endedAt);
    }
    if (r.haveImage) {
        event["start"] = r.start;
        event["length"] = r.length;
        event["crc"] = r.crc;
        if (!r.imageSha256.empty())
            event["image_sha256"] = r.imageSha256;
    }
    if (r.bytes > 0) {
        event["bytes"] = r.bytes;
        if (r.programSeconds > 0)
            event["kbps"] = Rounded(r.bytes / 1024.0 / r.programSeconds, 10);
    }
    if (!r.rounds.empty()) {
        event["rounds"] = r.rounds.size();
        event["round_outcomes"] = r.rounds;
    }
    if (!r.files.empty())
        event["files"] = FilesJson(r.files);
    if (r.serialGiven)
        event["serial_number"] = r.serialNumber;
    if (!r.error.empty())
        event["error"] = r.error;
    if (r.peakKib > 0)
        event["peak_kib"] = r.peakKib;
    return event;
}

bool ReadResultEvent(const json& e, TargetResult& r) {
    if (!e.is_object() || e.value("event", "") != "result" || !e.contains("target") ||
        !e.contains("status") || !e.contains("exit"))
        return false;
    try {
        r.target = e.at("target").get<std::string>();
        if (!StatusFromName(e.at("status").get<std::string>(), r.status))
            return false;
        r.exitCode = e.at("exit").get<int>();
        r.version = e.value("version", "");
        if (e.contains("serial_number")) {
            r.serialGiven = true;
            r.serialNumber = e.at("serial_number").get<uint64_t>();
        }
        r.haveImage = e.contains("start");
        r.start = e.value("start", 0u);
        r.length = e.value("length", 0u);
        r.crc = e.value("crc", uint16_t{0});
        r.bytes = e.value("bytes", 0u);
        r.seconds = e.value("seconds", 0.0);
        double kbps = e.value("kbps", 0.0);
        r.programSeconds = kbps > 0 ? r.bytes / 1024.0 / kbps : 0;
        r.retransmissions = e.value("retransmissions", 0u);
        r.log = e.value("log", std::vector<std::string>{});
        r.error = e.value("error", "");
        r.rounds = e.value("round_outcomes", std::vector<std::string>{});
        r.imageSha256 = e.value("image_sha256", "");
        if (!ParseIsoTime(e.value("started", ""), r.startedAt) ||
            !ParseIsoTime(e.value("ended", ""), r.endedAt))
            r.startedAt = r.endedAt = {};
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

json SummaryEvent(int targets, int ok, int failed, double seconds) {
    return {{"event", "summary"},
            {"targets", targets},
            {"ok", ok},
            {"failed", failed},
            {"seconds", Rounded(seconds, 1000)}};
}

std::string JsonLineText(const json& event) {
    return event.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

void WriteJsonLine(const json& event) {
    WriteOut(JsonLineText(event));
}

std::string TellRecord(const CliOptions& options, json event, bool refused) {
    const RunRecord& record = options.record;
    if (event.value("event", "") == "summary") {
        event["started"] = IsoTime(record.started);
        event["ended"] = IsoTime(WallClock::now());
    }
    AddRunFields(event, record);
    const bool keep = record.results && !refused;
    // One text for all: the file's line, standard output's and the station page's.
    std::string line = JsonLineText(event);
    std::string error;
    if (keep && !record.results->Append(line, error))
        NoteOutputFailure("the results file '" + options.results + "'", error);
    if (options.json)
        WriteOut(line);
    return line;
}

std::string TellResult(const CliOptions& options, TargetResult& result, json event, bool refused) {
    const RunRecord& record = options.record;
    AddRunFields(event, record);
    std::string line = JsonLineText(event);
    std::string error;
    if (record.results && !refused && !record.results->Append(line, error)) {
        NoteOutputFailure("the results file '" + options.results + "'", error);
        const std::string why =
            "its record was not kept in the results file '" + options.results + "': " + error;
        if (result.status == TargetStatus::Ok)
            result.status = TargetStatus::Unrecorded;
        result.exitCode = std::max(result.exitCode, int(EXIT_USAGE));
        result.error = result.error.empty() ? why : result.error + "; " + why;
        event["status"] = StatusName(result.status);
        event["exit"] = result.exitCode;
        event["error"] = result.error;
        line = JsonLineText(event);
    }
    if (options.json)
        WriteOut(line);
    return line;
}

void TellWarnings(const std::string& file, const std::vector<std::string>& warnings, bool json) {
    for (const std::string& warning : warnings) {
        std::fprintf(stderr, "tarvel-flash: warning: %s\n", warning.c_str());
        if (json)
            WriteJsonLine({{"event", "warning"}, {"file", file}, {"message", warning}});
    }
}

void CJsonReporter::Warning(const std::string& text) {
    Note("warning: " + text);
    WriteJsonLine({{"event", "warning"}, {"file", m_file}, {"message", text}});
}

void CJsonReporter::SerialNumber(uint64_t number) {
    CSessionReporter::SerialNumber(number);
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

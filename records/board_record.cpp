#include "records/board_record.h"

#include "core/image/firmware_formats.h"

#include "tarvel_version.h"

#include <algorithm>
#include <cmath>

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

json ResultRecord(const BoardResult& r) {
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
    if (!r.devicePath.empty())
        event["device_path"] = r.devicePath;
    if (!r.deviceSerialNumber.empty())
        event["device_serial_number"] = r.deviceSerialNumber;
    return event;
}

bool ReadResultRecord(const json& e, BoardResult& r) {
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
        r.devicePath = e.value("device_path", "");
        r.deviceSerialNumber = e.value("device_serial_number", "");
        if (!ParseIsoTime(e.value("started", ""), r.startedAt) ||
            !ParseIsoTime(e.value("ended", ""), r.endedAt))
            r.startedAt = r.endedAt = {};
    } catch (const json::exception&) {
        return false;
    }
    return true;
}

json SummaryRecord(int targets, int ok, int failed, double seconds) {
    return {{"event", "summary"},
            {"targets", targets},
            {"ok", ok},
            {"failed", failed},
            {"seconds", Rounded(seconds, 1000)}};
}

void AddRunFields(json& record, const RunRecord& run) {
    record["schema"] = RECORD_SCHEMA;
    record["run"] = run.run;
    record["host"] = run.host;
    if (!run.stationId.empty())
        record["station_id"] = run.stationId;
    if (!run.operatorName.empty())
        record["operator"] = run.operatorName;
    record["tarvel"] = TARVEL_VERSION;
}

std::string RecordLine(const json& record) {
    return record.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

KeptRecord KeepBoardRecord(const RunRecord& run, BoardResult& result, json record, bool keep) {
    AddRunFields(record, run);
    KeptRecord kept{RecordLine(record), {}};
    if (!run.results || !keep || run.results->Append(kept.line, kept.failure))
        return kept;
    const std::string why =
        "its record was not kept in the results file '" + run.resultsPath + "': " + kept.failure;
    if (result.status == BoardStatus::Ok)
        result.status = BoardStatus::Unrecorded;
    result.exitCode = std::max(result.exitCode, int(EXIT_USAGE));
    result.error = result.error.empty() ? why : result.error + "; " + why;
    record["status"] = StatusName(result.status);
    record["exit"] = result.exitCode;
    record["error"] = result.error;
    kept.line = RecordLine(record);
    return kept;
}

KeptRecord KeepSummaryRecord(const RunRecord& run, json record, bool keep) {
    record["started"] = IsoTime(run.started);
    record["ended"] = IsoTime(WallClock::now());
    AddRunFields(record, run);
    KeptRecord kept{RecordLine(record), {}};
    if (run.results && keep)
        run.results->Append(kept.line, kept.failure);
    return kept;
}

} // namespace tarvel

#include "cli/station_view.h"

#include "core/system/system_paths.h"
#include "core/system/words.h"
#include "records/run_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace tarvel {

namespace {

using nlohmann::json;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double UnixSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string Label(const std::string& text) {
    const std::string value = ValidUtf8(text);
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A sample value: integers as such, others with enough digits to read back.
std::string Number(double value) {
    char text[40];
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

} // namespace

const char* SlotViewStateName(SlotViewState state) {
    switch (state) {
    case SlotViewState::Starting:
        return "starting";
    case SlotViewState::Waiting:
        return "waiting";
    case SlotViewState::Flashing:
        return "flashing";
    case SlotViewState::Remove:
        return "remove";
    case SlotViewState::Stopped:
        return "stopped";
    }
    return "starting";
}

CStationView::CStationView(StationInfo info, std::vector<std::string> slotNames)
    : m_info(std::move(info)), m_startedSteady(std::chrono::steady_clock::now()) {
    for (std::string& name : slotNames) {
        SlotModel slot;
        slot.name = std::move(name);
        m_slots.push_back(std::move(slot));
    }
}

void CStationView::SetSlot(size_t slot, const SlotLive& live) {
    {
        std::lock_guard lock(m_mutex);
        if (slot >= m_slots.size() || m_closed)
            return;
        m_slots[slot].live = live;
        ++m_version;
    }
    m_changed.notify_all();
}

void CStationView::AddBoard(size_t slot, const BoardDone& done, std::string record) {
    {
        std::lock_guard lock(m_mutex);
        if (slot >= m_slots.size() || m_closed)
            return;
        SlotModel& s = m_slots[slot];
        (done.passed ? s.passed : s.failed) += 1;
        s.haveLast = true;
        s.last = done;
        s.byStatus[std::min<size_t>(static_cast<size_t>(std::max(done.statusIndex, 0)),
                                    BOARD_STATUSES.size() - 1)] += 1;
        size_t bucket = 0;
        while (bucket < BOARD_SECONDS_BUCKETS.size() &&
               done.seconds > BOARD_SECONDS_BUCKETS[bucket])
            ++bucket;
        if (bucket < BOARD_SECONDS_BUCKETS.size())
            s.buckets[bucket] += 1;
        s.boards += 1;
        s.secondsSum += done.seconds;
        s.rounds += done.rounds;
        s.resent += done.resent;
        ++m_resultsTotal;
        if (m_info.resultsFile.empty()) {
            m_results.push_back(std::make_shared<const std::string>(std::move(record)));
            if (m_results.size() > RESULTS_KEPT)
                m_results.pop_front();
        }
        ++m_version;
    }
    m_changed.notify_all();
}

void CStationView::Close() {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        m_closedAt = std::chrono::system_clock::now();
        ++m_version;
    }
    m_changed.notify_all();
}

void CStationView::SetResultsFileStart(uint64_t offset) {
    std::lock_guard lock(m_mutex);
    m_resultsFileStart = offset;
}

uint64_t CStationView::Version() const {
    std::lock_guard lock(m_mutex);
    return m_version;
}

bool CStationView::Closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool CStationView::WaitForChange(uint64_t& version, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    const uint64_t seen = version;
    m_changed.wait_for(lock, timeout, [&] { return m_version != seen || m_closed; });
    if (m_version == seen)
        return false;
    version = m_version;
    return true;
}

CStationView::Snapshot CStationView::Copy() const {
    std::lock_guard lock(m_mutex);
    return Snapshot{m_slots, m_closed, m_closedAt};
}

std::string CStationView::StateJson() const {
    const Snapshot now = Copy();
    const double seconds =
        now.closed ? std::max(0.0, UnixSeconds(now.closedAt) - UnixSeconds(m_info.started))
                   : SecondsSince(m_startedSteady);
    int passed = 0, failed = 0;
    json slots = json::array();
    for (const SlotModel& s : now.slots) {
        passed += s.passed;
        failed += s.failed;
        const SlotLive& live = s.live;
        json slot = {{"slot", s.name},
                     {"state", SlotViewStateName(live.state)},
                     {"passed", s.passed},
                     {"failed", s.failed},
                     {"boards", s.passed + s.failed}};
        if (live.state == SlotViewState::Flashing) {
            slot["board"] = live.board;
            if (!live.phase.empty())
                slot["phase"] = live.phase;
            if (live.round > 0)
                slot["round"] = live.round;
            if (live.percent >= 0)
                slot["percent"] = live.percent;
        }
        if (live.state == SlotViewState::Remove)
            slot["result"] = live.lastPassed ? "pass" : "fail";
        if (!live.blocked.empty())
            slot["blocked"] = live.blocked;
        if (live.serialKnown)
            slot["serial_number"] = live.serialNumber;
        if (s.haveLast) {
            json last = {{"result", s.last.passed ? "pass" : "fail"},
                         {"status", BOARD_STATUSES[static_cast<size_t>(s.last.statusIndex)]},
                         {"seconds", std::round(s.last.seconds * 1000) / 1000},
                         {"ended", IsoTime(s.last.ended)}};
            if (!s.last.error.empty())
                last["error"] = s.last.error;
            if (s.last.serialKnown)
                last["serial_number"] = s.last.serialNumber;
            slot["last"] = last;
        }
        slots.push_back(std::move(slot));
    }
    const int boards = passed + failed;
    json firmware = {{"name", m_info.firmwareName},
                     {"files", m_info.firmwareFiles},
                     {"sha256", m_info.firmwareSha256}};
    char crc[8];
    std::snprintf(crc, sizeof crc, "0x%04X", m_info.firmwareCrc);
    firmware["crc"] = crc;
    json station = {{"run", m_info.run},
                    {"host", m_info.host},
                    {"tarvel", m_info.version},
                    {"started", IsoTime(m_info.started)},
                    {"now", IsoTime(now.closed ? now.closedAt : std::chrono::system_clock::now())},
                    {"seconds", std::round(seconds * 10) / 10},
                    {"state", now.closed ? "stopped" : "running"},
                    {"boards", boards},
                    {"passed", passed},
                    {"failed", failed},
                    {"firmware", firmware}};
    if (boards > 0)
        station["yield"] = std::round(10000.0 * passed / boards) / 10000;
    station["boards_per_hour"] = seconds > 0 ? std::round(boards * 36000.0 / seconds) / 10 : 0.0;
    if (!m_info.stationId.empty())
        station["station_id"] = m_info.stationId;
    if (!m_info.operatorName.empty())
        station["operator"] = m_info.operatorName;
    if (!m_info.resultsFile.empty())
        station["results_file"] = m_info.resultsFile;
    return json{{"station", station}, {"slots", slots}}.dump(-1, ' ', false,
                                                             json::error_handler_t::replace);
}

std::string CStationView::MetricsText() const {
    const Snapshot now = Copy();
    std::string out;
    out.reserve(1024 + now.slots.size() * 2048);
    std::vector<std::string> labels;
    for (const SlotModel& s : now.slots)
        labels.push_back("slot=\"" + Label(s.name) + "\"");

    Family(out, "tarvel_station_boards_total", "counter",
           "Boards whose flashing ended, by slot and status.");
    for (size_t k = 0; k < now.slots.size(); ++k)
        for (size_t st = 0; st < BOARD_STATUSES.size(); ++st)
            out += "tarvel_station_boards_total{" + labels[k] + ",status=\"" + BOARD_STATUSES[st] +
                   "\"} " + Number(double(now.slots[k].byStatus[st])) + "\n";

    Family(out, "tarvel_station_board_seconds", "histogram",
           "Seconds from a board's start to its result, by slot.");
    for (size_t k = 0; k < now.slots.size(); ++k) {
        const SlotModel& s = now.slots[k];
        uint64_t cumulative = 0;
        for (size_t b = 0; b < BOARD_SECONDS_BUCKETS.size(); ++b) {
            cumulative += s.buckets[b];
            out += "tarvel_station_board_seconds_bucket{" + labels[k] + ",le=\"" +
                   Number(BOARD_SECONDS_BUCKETS[b]) + "\"} " + Number(double(cumulative)) + "\n";
        }
        out += "tarvel_station_board_seconds_bucket{" + labels[k] + ",le=\"+Inf\"} " +
               Number(double(s.boards)) + "\n";
        out += "tarvel_station_board_seconds_sum{" + labels[k] + "} " + Number(s.secondsSum) + "\n";
        out += "tarvel_station_board_seconds_count{" + labels[k] + "} " + Number(double(s.boards)) +
               "\n";
    }

    Family(out, "tarvel_station_slot_state", "gauge",
           "1 for the state each slot is in, 0 for the others.");
    constexpr SlotViewState STATES[] = {SlotViewState::Starting, SlotViewState::Waiting,
                                        SlotViewState::Flashing, SlotViewState::Remove,
                                        SlotViewState::Stopped};
    for (size_t k = 0; k < now.slots.size(); ++k)
        for (SlotViewState state : STATES)
            out += "tarvel_station_slot_state{" + labels[k] + ",state=\"" +
                   SlotViewStateName(state) + "\"} " +
                   (now.slots[k].live.state == state ? "1" : "0") + "\n";

    Family(out, "tarvel_station_rounds_total", "counter",
           "Erase-program-verify rounds run, by slot.");
    for (size_t k = 0; k < now.slots.size(); ++k)
        out += "tarvel_station_rounds_total{" + labels[k] + "} " +
               Number(double(now.slots[k].rounds)) + "\n";

    Family(out, "tarvel_station_resent_frames_total", "counter",
           "Frames sent again for want of an answer, by slot.");
    for (size_t k = 0; k < now.slots.size(); ++k)
        out += "tarvel_station_resent_frames_total{" + labels[k] + "} " +
               Number(double(now.slots[k].resent)) + "\n";

    Family(out, "tarvel_station_start_time_seconds", "gauge",
           "When the station started, in seconds since the Unix epoch.");
    char start[40];
    std::snprintf(start, sizeof start, "%.3f", UnixSeconds(m_info.started));
    out += std::string("tarvel_station_start_time_seconds ") + start + "\n";

    Family(out, "tarvel_station_info", "gauge",
           "The station's version, run, station id and firmware; always 1.");
    out += "tarvel_station_info{version=\"" + Label(m_info.version) + "\",run=\"" +
           Label(m_info.run) + "\",station_id=\"" + Label(m_info.stationId) + "\",firmware=\"" +
           Label(m_info.firmwareName) + "\",firmware_sha256=\"" + Label(m_info.firmwareSha256) +
           "\"} 1\n";
    return out;
}

ResultsPage CStationView::Results(size_t offset, size_t limit) const {
    if (!m_info.resultsFile.empty())
        return ResultsFromFile(offset, limit);
    ResultsPage page;
    // Only the records' handles are taken under the lock the slots write under; their text
    // is copied after it.
    std::vector<std::shared_ptr<const std::string>> records;
    {
        std::lock_guard lock(m_mutex);
        page.total = m_resultsTotal;
        page.first = m_resultsTotal - m_results.size();
        for (size_t k = std::max(offset, page.first); k < m_resultsTotal && records.size() < limit;
             ++k)
            records.push_back(m_results[k - page.first]);
    }
    for (const auto& record : records)
        page.lines.push_back(*record);
    return page;
}

ResultsPage CStationView::ResultsFromFile(size_t offset, size_t limit) const {
    ResultsPage page;
    uint64_t start = 0;
    {
        std::lock_guard lock(m_mutex);
        start = m_resultsFileStart;
    }
    // One reader at a time: a page asked for many times at once reads the file once a time.
    std::lock_guard reading(m_fileMutex);
    std::unique_ptr<FILE, int (*)(FILE*)> file(OpenFile(m_info.resultsFile, "rb"), std::fclose);
    if (!file) {
        page.error = "cannot open '" + m_info.resultsFile + "': " + std::strerror(errno);
        return page;
    }
    // Where the run began, where a long reaches it; else from the start, as the run's lines
    // are told apart by its id anyway.
    if (start > 0 && start <= uint64_t(std::numeric_limits<long>::max()) &&
        std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) {
        page.error = "cannot read '" + m_info.resultsFile + "'";
        return page;
    }
    // This run's result lines: other runs may share the file and write between them.
    const std::string runKey = "\"run\":\"" + m_info.run + "\"";
    std::string line;
    std::vector<char> buffer(64 * 1024);
    auto take = [&] {
        if (line.find(runKey) == std::string::npos ||
            line.find("\"event\":\"result\"") == std::string::npos)
            return;
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || record.value("event", "") != "result" ||
            record.value("run", "") != m_info.run)
            return;
        if (page.total >= offset && page.lines.size() < limit)
            page.lines.push_back(line);
        ++page.total;
    };
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        const char* p = buffer.data();
        const char* end = p + got;
        while (p < end) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!newline) {
                line.append(p, end);
                break;
            }
            line.append(p, newline);
            take();
            line.clear();
            p = newline + 1;
        }
    }
    // A last line without its end is being written: it is not a record yet.
    return page;
}

} // namespace tarvel

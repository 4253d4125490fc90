#include "cli/station.h"

#include "cli/board_plans.h"
#include "cli/console.h"
#include "cli/json_events.h"
#include "cli/output.h"
#include "cli/station_http.h"
#include "cli/station_view.h"
#include "cli/terminal.h"
#include "cli/worker_process.h"
#include "core/system/system_paths.h"
#include "station/record_sink.h"
#include "station/station.h"
#include "tarvel_version.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel {

namespace {

using nlohmann::json;

// The --on-result command gets this long; then it is ended and the slot goes on.
constexpr int HOOK_LIMIT_MS = 10000;

// Standard error and standard output as the station's sinks share them: the live lines (one a
// slot, on a terminal) are erased before any other line is written and drawn again after it.
class CStationConsole {
public:
    explicit CStationConsole(bool live) : m_live(live) {}
    std::mutex& Mutex() { return m_mutex; }
    bool Live() const { return m_live; }
    // Under Mutex():
    void Keep(const SlotStatus& slot) {
        if (slot.index >= m_slots.size())
            m_slots.resize(slot.index + 1);
        m_slots[slot.index] = slot;
    }
    void Erase() {
        if (!m_live || m_drawn == 0)
            return;
        std::fprintf(stderr, "\x1b[%dA\x1b[J", m_drawn);
        std::fflush(stderr);
        m_drawn = 0;
    }
    void Draw() {
        if (!m_live)
            return;
        size_t columns = TerminalColumns(stderr);
        std::vector<std::string> lines;
        for (const SlotStatus& slot : m_slots)
            lines.push_back(LiveLine(slot, columns));
        m_drawn = DrawLiveLines(lines, m_drawn);
    }
    // A line on standard error ("tarvel-flash: " before it), the live lines kept below it.
    void Error(const std::string& text) {
        Erase();
        std::fprintf(stderr, "tarvel-flash: %s\n", text.c_str());
        Draw();
    }

private:
    static std::string LiveLine(const SlotStatus& slot, size_t columns) {
        std::string state;
        switch (slot.state) {
        case SlotState::Starting:
            state = "starting";
            break;
        case SlotState::Waiting:
            state = slot.blocked.empty() ? "waiting for a board" : "cannot look: " + slot.blocked;
            break;
        case SlotState::Flashing:
            state = "flashing board " + std::to_string(slot.boards + 1);
            if (!slot.phase.empty())
                state += ": " + slot.phase;
            if (slot.percent >= 0)
                state += " " + std::to_string(slot.percent) + "%";
            break;
        case SlotState::Remove:
            state = std::string(slot.lastPassed ? "pass" : "FAIL") + ": remove board";
            if (!slot.swapSeen)
                state += " (out for 2 s)";
            break;
        case SlotState::Stopped:
            state = "stopped";
            break;
        }
        char counts[64];
        std::snprintf(counts, sizeof counts, "  (%d passed, %d failed)", slot.passed, slot.failed);
        std::string line = ShortenMiddle(slot.name, 28);
        line.resize(std::max<size_t>(line.size(), 29), ' ');
        line += state + counts;
        return FitWidth(line, columns > 1 ? columns - 1 : 1);
    }

    std::mutex m_mutex;
    const bool m_live;
    std::vector<SlotStatus> m_slots;
    int m_drawn = 0;
};

// A person's view: the live lines, notes, why a slot cannot look, and (without --json) the
// table of boards as they end.
class CTerminalSink final : public CStationSink {
public:
    CTerminalSink(CStationConsole& console, bool json) : m_console(console), m_json(json) {}
    void Started(const std::vector<SlotStatus>& slots) override {
        std::lock_guard lock(m_console.Mutex());
        for (const SlotStatus& slot : slots)
            m_console.Keep(slot);
        m_console.Draw();
    }
    void SlotChanged(const SlotStatus& slot) override { Keep(slot); }
    void SlotPhase(const SlotStatus& slot) override { Keep(slot); }
    void SlotProgress(const SlotStatus& slot, int32_t, int32_t, bool) override { Keep(slot); }
    void SlotSerialNumber(const SlotStatus& slot) override { Keep(slot); }
    void SlotBlocked(const SlotStatus& slot) override {
        std::lock_guard lock(m_console.Mutex());
        m_console.Keep(slot);
        m_console.Erase();
        if (!slot.blocked.empty())
            std::fprintf(stderr, "tarvel-flash: %s: cannot look for a board: %s\n",
                         slot.name.c_str(), slot.blocked.c_str());
        m_console.Draw();
    }
    void SlotNote(const SlotStatus& slot, const std::string& text) override {
        std::lock_guard lock(m_console.Mutex());
        if (m_console.Live())
            return; // the live line and the table tell what matters; the result holds the rest
        std::fprintf(stderr, "tarvel-flash: %s: %s\n", slot.name.c_str(), text.c_str());
    }
    void BoardDone(const SlotStatus& slot, int board, const BoardResult& result,
                   const std::string&) override {
        std::lock_guard lock(m_console.Mutex());
        m_console.Keep(slot);
        if (m_json)
            return;
        m_console.Erase();
        std::string text;
        char row[160];
        if (!m_tableHeader) {
            m_tableHeader = true;
            std::snprintf(row, sizeof row, "%5s  %-28s %5s  %-6s %8s  %s\n", "#", "slot", "board",
                          "result", "seconds", "details");
            text += row;
        }
        const bool passed = slot.lastPassed;
        std::string status = passed ? "ok" : StatusName(result.status);
        if (result.serialGiven)
            status += ", serial number " + std::to_string(result.serialNumber);
        if (!result.error.empty())
            status += ": " + result.error;
        std::snprintf(row, sizeof row, "%5d  %-28s %5d  %-6s %7.1fs  ", board,
                      ShortenMiddle(slot.name, 28).c_str(), slot.boards, passed ? "pass" : "FAIL",
                      result.seconds);
        text += row + status + "\n";
        WriteOut(text);
        m_console.Draw();
    }
    void Tick(const std::vector<SlotStatus>&) override {
        std::lock_guard lock(m_console.Mutex());
        m_console.Draw();
    }

private:
    void Keep(const SlotStatus& slot) {
        std::lock_guard lock(m_console.Mutex());
        m_console.Keep(slot);
    }

    CStationConsole& m_console;
    const bool m_json;
    bool m_tableHeader = false;
};

// --json: the slots' events, phases, progress and each board's result line.
class CJsonSink final : public CStationSink {
public:
    explicit CJsonSink(CStationConsole& console) : m_console(console) {}
    void SlotChanged(const SlotStatus& slot) override {
        const char* state = nullptr;
        switch (slot.state) {
        case SlotState::Waiting:
            state = "waiting";
            break;
        case SlotState::Flashing:
            state = "flashing";
            break;
        case SlotState::Remove:
            state = "remove";
            break;
        case SlotState::Stopped:
            state = "stopped";
            break;
        case SlotState::Starting:
            return;
        }
        json event = {{"event", "slot"}, {"slot", slot.name}, {"state", state}};
        if (slot.boards > 0 || slot.state == SlotState::Flashing)
            event["slot_board"] = slot.state == SlotState::Flashing ? slot.boards + 1 : slot.boards;
        if (slot.state == SlotState::Remove)
            event["result"] = slot.lastPassed ? "pass" : "fail";
        Write(event);
    }
    void SlotBlocked(const SlotStatus& slot) override {
        json event = {{"event", "slot"}, {"slot", slot.name}, {"state", "waiting"}};
        if (!slot.blocked.empty())
            event["error"] = slot.blocked;
        Write(event);
    }
    void SlotPhase(const SlotStatus& slot) override {
        json event = {
            {"event", "phase"}, {"target", slot.name}, {"slot", slot.name}, {"phase", slot.phase}};
        if (slot.round > 0)
            event["round"] = slot.round;
        Write(event);
    }
    void SlotProgress(const SlotStatus& slot, int32_t records, int32_t total, bool tell) override {
        if (tell)
            Write({{"event", "progress"},
                   {"target", slot.name},
                   {"slot", slot.name},
                   {"records", records},
                   {"total", total}});
    }
    void KeepRecord(const SlotStatus&, int, BoardResult&, std::string& line) override {
        std::lock_guard lock(m_console.Mutex());
        WriteOut(line);
    }

private:
    void Write(const json& event) {
        std::lock_guard lock(m_console.Mutex());
        WriteJsonLine(event);
    }

    CStationConsole& m_console;
};

// --http: the page's view of the slots and of each board that ended.
class CPageSink final : public CStationSink {
public:
    explicit CPageSink(CStationView& view) : m_view(view) {}
    void Started(const std::vector<SlotStatus>& slots) override {
        for (const SlotStatus& slot : slots)
            Publish(slot);
    }
    void SlotChanged(const SlotStatus& slot) override { Publish(slot); }
    void SlotBlocked(const SlotStatus& slot) override { Publish(slot); }
    void SlotPhase(const SlotStatus& slot) override { Publish(slot); }
    void SlotProgress(const SlotStatus& slot, int32_t, int32_t, bool) override { Publish(slot); }
    void SlotSerialNumber(const SlotStatus& slot) override { Publish(slot); }
    void BoardDone(const SlotStatus& slot, int, const BoardResult& result,
                   const std::string& line) override {
        tarvel::BoardDone done;
        done.passed = slot.lastPassed;
        done.statusIndex = static_cast<int>(result.status);
        done.error = result.error;
        // The page's reason, where the result names none but its status.
        if (result.status == BoardStatus::VerificationFailed)
            done.error = "did not verify in " + std::to_string(result.rounds.size()) + " round" +
                         (result.rounds.size() == 1 ? "" : "s") +
                         (done.error.empty() ? "" : ": " + done.error);
        else if (done.error.empty() && result.status == BoardStatus::NoResponse)
            done.error = "the board did not answer";
        done.seconds = result.seconds;
        done.rounds = static_cast<uint32_t>(result.rounds.size());
        done.resent = result.retransmissions;
        done.serialKnown = result.serialGiven;
        done.serialNumber = result.serialNumber;
        done.ended = result.endedAt;
        std::string record = line;
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        Publish(slot);
        m_view.AddBoard(slot.index, done, std::move(record));
    }

private:
    void Publish(const SlotStatus& slot) {
        SlotLive live;
        live.state = slot.state;
        live.phase = slot.phase;
        live.round = slot.round;
        live.percent = slot.percent;
        live.board = slot.state == SlotState::Flashing ? slot.boards + 1 : slot.boards;
        live.blocked = slot.blocked;
        live.lastPassed = slot.lastPassed;
        live.serialKnown = slot.serialKnown;
        live.serialNumber = slot.serialNumber;
        m_view.SetSlot(slot.index, live);
    }

    CStationView& m_view;
};

// --on-result: the command run for each board once its record is kept, with what it came to.
class CHookSink final : public CStationSink {
public:
    CHookSink(const CliOptions& options, CStationConsole& console)
        : m_options(options), m_console(console) {}
    void AfterBoard(const SlotStatus& slot, const BoardResult& result) override;
    // --on-result commands that could not start: lamps never lit.
    int NotStarted() const {
        std::lock_guard lock(m_mutex);
        return m_notStarted;
    }

private:
    const CliOptions& m_options;
    CStationConsole& m_console;
    mutable std::mutex m_mutex;
    int m_notStarted = 0;
};

void CHookSink::AfterBoard(const SlotStatus& slot, const BoardResult& result) {
    if (m_options.onResult.empty())
        return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", result.seconds);
    std::vector<std::string> env = {"TARVEL_SLOT=" + slot.name,
                                    std::string("TARVEL_RESULT=") + StatusName(result.status),
                                    std::string("TARVEL_SECONDS=") + seconds};
    if (result.serialGiven)
        env.push_back("TARVEL_SERIAL_NUMBER=" + std::to_string(result.serialNumber));
    // Ctrl-C, SIGTERM or a closed console end it; --boards reached lets the last one finish, and
    // so does an output that failed (the board whose record was not kept is told so).
    CommandEnd end = RunCommand(m_options.onResult, env, HOOK_LIMIT_MS,
                                [] { return g_interrupted.load() && !OutputFailed(); });
    // Status 127 is how a command that could not be found or run ends where the system starts
    // it before it knows (a shell, an emulator): a lamp that never lights as well.
    const bool notStarted = !end.started || (end.exited && end.status == 127);
    std::string problem;
    if (!end.started)
        problem = "did not start: " + end.error;
    else if (notStarted)
        problem = "did not start: it ended with status 127 (command not found)";
    else if (end.timedOut)
        problem = "ran past " + std::to_string(HOOK_LIMIT_MS / 1000) + " s and was ended";
    else if (end.stopped)
        problem = "was ended as the station stopped";
    else if (!end.exited)
        problem = end.error;
    else if (end.status != 0)
        problem = "ended with status " + std::to_string(end.status);
    if (problem.empty())
        return;
    if (notStarted) { // no board's lamp lights this shift: the run fails, whatever the boards
        std::lock_guard lock(m_mutex);
        ++m_notStarted;
    }
    std::string text = "--on-result '" + m_options.onResult.front() + "' " + problem;
    std::lock_guard lock(m_console.Mutex());
    m_console.Error(slot.name + ": " + text);
    if (m_options.json)
        WriteJsonLine(
            {{"event", "hook"}, {"slot", slot.name}, {"slot_board", slot.boards}, {"error", text}});
}

// The run's summary: its record (the summary line) and, for a person, its totals.
void TellSummary(const CliOptions& options, const FirmwareImage& image, const StationTotals& totals,
                 int hooksNotStarted) {
    const int failed = totals.boards - totals.passed;
    const double perHour = totals.seconds > 0 ? totals.boards * 3600.0 / totals.seconds : 0;
    const CFirmware& firmware = *image.firmware;
    json slots = json::array();
    for (const SlotStatus& slot : totals.slots)
        slots.push_back({{"slot", slot.name},
                         {"boards", slot.boards},
                         {"passed", slot.passed},
                         {"failed", slot.failed}});
    json summary = SummaryRecord(totals.boards, totals.passed, failed, totals.seconds);
    summary["boards"] = totals.boards;
    summary["passed"] = totals.passed;
    summary["boards_per_hour"] = std::round(perHour * 10) / 10;
    summary["slots"] = slots;
    if (hooksNotStarted > 0)
        summary["hooks_not_started"] = hooksNotStarted;
    summary["start"] = firmware.Start();
    summary["length"] = firmware.Length();
    summary["crc"] = firmware.Crc();
    summary["files"] = FilesJson(firmware.Parts());
    TellRecord(options, summary);
    if (options.json)
        return;
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line,
                  "station: %d board%s, %d passed, %d failed in %.1f s (%.0f boards per hour)\n",
                  totals.boards, totals.boards == 1 ? "" : "s", totals.passed, failed,
                  totals.seconds, perHour);
    text += line;
    if (hooksNotStarted > 0) {
        std::snprintf(line, sizeof line, "--on-result did not start for %d board%s\n",
                      hooksNotStarted, hooksNotStarted == 1 ? "" : "s");
        text += line;
    }
    for (const SlotStatus& slot : totals.slots) {
        std::snprintf(line, sizeof line, "  %-28s %d board%s, %d passed, %d failed\n",
                      slot.name.c_str(), slot.boards, slot.boards == 1 ? "" : "s", slot.passed,
                      slot.failed);
        text += line;
    }
    std::snprintf(
        line, sizeof line, "firmware: crc 0x%04X, 0x%08X..0x%08X, as read at the start from %s\n",
        firmware.Crc(), firmware.Start(),
        firmware.Start() + (firmware.Length() ? firmware.Length() - 1 : 0), options.file.c_str());
    text += line;
    WriteOut(text);
}

// --http: the page's view of the station and its server, started before any slot looks.
struct StationPage {
    std::unique_ptr<CStationView> view;
    std::unique_ptr<CStationHttp> http;
};

bool StartPage(const CliOptions& options, const FirmwareImage& image, StationPage& page) {
    const CFirmware& firmware = *image.firmware;
    StationInfo info;
    info.run = options.record.run;
    info.host = options.record.host;
    info.stationId = options.record.stationId;
    info.operatorName = options.record.operatorName;
    info.version = TARVEL_VERSION;
    // The file's own name, as an operator knows it.
    info.firmwareName = options.file.substr(options.file.find_last_of("/\\") + 1);
    info.firmwareFiles = std::max<size_t>(1, options.files.size());
    info.firmwareSha256 = Sha256Text(firmware.ImageSha256());
    info.firmwareCrc = firmware.Crc();
    info.started = options.record.started;
    info.resultsFile = options.results;
    std::vector<std::string> names;
    for (const DeviceTarget& target : options.targets)
        names.push_back(target.Name());
    page.view = std::make_unique<CStationView>(info, names);
    if (!options.results.empty()) {
        // The page's results are this run's lines of the file, from where it ends now on.
        std::unique_ptr<FILE, int (*)(FILE*)> file(OpenFile(options.results, "rb"), std::fclose);
        if (file && std::fseek(file.get(), 0, SEEK_END) == 0) {
            const long size = std::ftell(file.get());
            if (size > 0)
                page.view->SetResultsFileStart(static_cast<uint64_t>(size));
        }
    }
    page.http = std::make_unique<CStationHttp>(*page.view);
    std::string error;
    if (!page.http->Start(options.http, error)) {
        std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
        page = {};
        return false;
    }
    const bool everywhere = options.http.address == "0.0.0.0";
    std::fprintf(stderr, "tarvel-flash: station page: http://%s:%d/%s\n",
                 everywhere
                     ? (options.record.host.empty() ? "localhost" : options.record.host.c_str())
                     : options.http.address.c_str(),
                 page.http->Port(), everywhere ? " (on every address of this computer)" : "");
    return true;
}

} // namespace

int RunStation(const CliOptions& options, const FirmwareImage& image) {
    StationConfig config;
    config.plan = PlanOf(options);
    config.targets = options.targets;
    config.firmware = image.firmware;
    config.boards = options.boards;
    config.traceFailed = [](const std::string& what, int error) { NoteOutputFailure(what, error); };
    config.halted = [] { return OutputFailed() ? OutputFailureText() : std::string(); };

    CStationConsole console(!options.json && !options.quiet && IsTerminal(stderr));
    CRecordSink records(options.record, [&](const std::string& why) {
        NoteOutputFailure("the results file '" + options.results + "'", why);
    });
    CJsonSink json(console);
    CTerminalSink terminal(console, options.json);
    CHookSink hooks(options, console);
    StationPage page;
    std::unique_ptr<CPageSink> pageSink;
    // The record first: nothing tells a board as done before it is kept.
    CSinks all({&records});
    if (options.json)
        all.Add(json);
    CStation station(config, all);
    // Each slot holds its device for the whole run: another flasher on this host is refused
    // before any board is touched.
    std::string error;
    if (!station.Hold(error)) {
        std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
        TellRecord(options, SummaryRecord(0, 0, 0, 0), true);
        return EXIT_USAGE;
    }
    if (options.httpGiven) {
        if (!StartPage(options, image, page)) {
            TellRecord(options, SummaryRecord(0, 0, 0, 0), true);
            return EXIT_USAGE;
        }
        pageSink = std::make_unique<CPageSink>(*page.view);
        all.Add(*pageSink);
    }
    all.Add(terminal);
    all.Add(hooks);
    if (!options.json && !options.quiet)
        std::fprintf(stderr,
                     "tarvel-flash: station: %zu slot%s, firmware crc 0x%04X; seat a board in a "
                     "slot to flash it (Ctrl-C ends)\n",
                     options.targets.size(), options.targets.size() == 1 ? "" : "s", image.crc);
    StationTotals totals = station.Run();
    if (page.view) {
        page.view->Close();
        page.http->Stop();
    }
    const int notStarted = hooks.NotStarted();
    TellSummary(options, image, totals, notStarted);
    return notStarted > 0 ? std::max(totals.worst, int(EXIT_USAGE)) : totals.worst;
}

} // namespace tarvel

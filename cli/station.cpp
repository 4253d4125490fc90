#include "cli/station.h"

#include "cli/board_plans.h"
#include "cli/console.h"
#include "cli/json_events.h"
#include "cli/output.h"
#include "cli/station_http.h"
#include "cli/station_view.h"
#include "cli/terminal.h"
#include "cli/worker_process.h"
#include "core/engine/operations.h"
#include "core/system/system_paths.h"
#include "core/transport/hid_api.h"
#include "tarvel_version.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto LOOK_PERIOD = std::chrono::milliseconds(STATION_LOOK_MS);
constexpr auto GONE_AFTER = std::chrono::milliseconds(BOARD_GONE_MS);
constexpr auto REDRAW_PERIOD = std::chrono::milliseconds(200);
// The --on-result command gets this long; then it is ended and the slot goes on.
constexpr int HOOK_LIMIT_MS = 10000;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

bool Passed(const BoardResult& r) {
    return r.status == BoardStatus::Ok && r.exitCode == EXIT_OK;
}

class CStation;

// A slot's state as the live display, the JSON slot events and the page tell it.
using SlotState = SlotViewState;

struct Slot {
    Slot(const DeviceTarget& t, size_t i) : target(t), name(t.Name()), index(i) {}
    DeviceTarget target;
    std::string name;
    size_t index; // in the station's slots and its page's
    std::unique_ptr<CBoardEvents> reporter;
    std::unique_ptr<CSlotSession> session;
    std::thread thread;
    // Under the station's mutex:
    SlotState state = SlotState::Starting;
    std::string phase;       // flashing: the session's phase
    int round = 0;           // flashing: the flash round of the phase
    int percent = -1;        // programming: how far
    bool lastPassed = false; // remove: the result of the board just flashed
    bool swapSeen = true;    // remove: a board put in its place is told (else it must be out 2 s)
    std::string blocked;     // waiting: why the slot cannot look, as told
    int boards = 0, passed = 0, failed = 0;
    bool serialKnown = false; // the board flashing (or just flashed) got this serial number
    uint64_t serialNumber = 0;
};

class CStation {
public:
    CStation(const CliOptions& options, const FirmwareImage& image)
        : m_options(options), m_image(image),
          m_live(!options.json && !options.quiet && IsTerminal(stderr)) {}
    int Run();

    // The reporters' way out: every line is written under the station's mutex.
    void SlotPhase(Slot& slot, const char* phase, int round);
    void SlotProgress(Slot& slot, int32_t records, int32_t total);
    void SlotNote(Slot& slot, const std::string& text);
    void SlotSerialNumber(Slot& slot, uint64_t number);
    bool Json() const { return m_options.json; }
    const std::string& File() const { return m_options.file; }

private:
    void SlotLoop(Slot& slot);
    // Waits until the next look is due, the run stops, or (USB) a device came or went.
    void WaitForLook(Slot& slot, Clock::time_point due);
    bool Stopping() const { return m_stop.load() || g_interrupted.load(); }
    // --boards N: a board may begin only while fewer than N have.
    bool Reserve();
    void SetState(Slot& slot, SlotState state);
    void Record(Slot& slot, BoardResult& result);
    void RunHook(Slot& slot, const BoardResult& result);
    void WriteSlotEvent(const Slot& slot, const char* state);
    // Tells once why a slot cannot look for boards (and once that it can again).
    void TellBlocked(Slot& slot, const std::string& blocked);
    // The live lines, one a slot, on stderr (a terminal only); under the mutex.
    void EraseLive();
    void DrawLive();
    std::string LiveLine(const Slot& slot, size_t columns) const;
    void PrintSummary(double seconds) const;
    // --http: the page's view of the station and its server, started before any slot.
    bool StartPage();
    // Tells the page what the slot shows now; under the mutex.
    void Publish(const Slot& slot);
    static void OnDeviceChange(void* context, uint32_t event, const char* path);

    const CliOptions& m_options;
    const FirmwareImage& m_image;
    const bool m_live;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_wake; // a slot's wait for its next look; the main thread's too
    // The boards' records, kept one at a time in the boards' order (taken before m_mutex).
    std::mutex m_recordMutex;
    std::condition_variable m_recordTurn;
    int m_recorded = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_deviceChanges{0};
    int m_begun = 0, m_done = 0, m_passed = 0, m_worst = EXIT_OK;
    int m_hooksNotStarted = 0; // --on-result commands that could not start: lamps never lit
    int m_drawnLines = 0;
    bool m_tableHeader = false;
    std::unique_ptr<CStationView> m_view;
    std::unique_ptr<CStationHttp> m_http;
};

// A slot's session, told to the station.
class CSlotReporter final : public CCliBoardEvents {
public:
    CSlotReporter(CStation& station, Slot& slot) : m_station(station), m_slot(slot) {}
    void Log(const std::string&) override {} // in the result
    void Phase(BoardPhase phase, int round) override {
        m_station.SlotPhase(m_slot, PhaseName(phase), round);
    }
    void Progress(int32_t records, int32_t total) override {
        m_station.SlotProgress(m_slot, records, total);
    }
    void Note(const std::string& text) override { m_station.SlotNote(m_slot, text); }
    void SerialNumber(uint64_t number) override {
        m_station.SlotSerialNumber(m_slot, number);
        CBoardEvents::SerialNumber(number);
    }

private:
    CStation& m_station;
    Slot& m_slot;
};

void CStation::SlotPhase(Slot& slot, const char* phase, int round) {
    std::lock_guard lock(m_mutex);
    slot.phase = phase;
    slot.round = round;
    slot.percent = -1;
    Publish(slot);
    if (m_options.json) {
        json event = {
            {"event", "phase"}, {"target", slot.name}, {"slot", slot.name}, {"phase", phase}};
        if (round > 0)
            event["round"] = round;
        WriteJsonLine(event);
    }
}

void CStation::SlotProgress(Slot& slot, int32_t records, int32_t total) {
    if (total <= 0)
        return;
    int percent = static_cast<int>(std::min<int64_t>(100, int64_t{100} * records / total));
    std::lock_guard lock(m_mutex);
    // A batch sent again reads the file from its start: what was told stands.
    if (percent <= slot.percent)
        return;
    bool tell = slot.percent < 0 || percent / 10 != slot.percent / 10 || percent == 100;
    slot.percent = percent;
    Publish(slot);
    if (m_options.json && tell)
        WriteJsonLine({{"event", "progress"},
                       {"target", slot.name},
                       {"slot", slot.name},
                       {"records", records},
                       {"total", total}});
}

void CStation::SlotNote(Slot& slot, const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (m_live)
        return; // the live line and the table tell what matters; the result holds the rest
    std::fprintf(stderr, "tarvel-flash: %s: %s\n", slot.name.c_str(), text.c_str());
}

void CStation::SlotSerialNumber(Slot& slot, uint64_t number) {
    std::lock_guard lock(m_mutex);
    slot.serialKnown = true;
    slot.serialNumber = number;
    Publish(slot);
}

void CStation::Publish(const Slot& slot) {
    if (!m_view)
        return;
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
    m_view->SetSlot(slot.index, live);
}

void CStation::OnDeviceChange(void* context, uint32_t, const char*) {
    auto* station = static_cast<CStation*>(context);
    station->m_deviceChanges.fetch_add(1);
    station->m_wake.notify_all();
}

void CStation::WaitForLook(Slot& slot, Clock::time_point due) {
    std::unique_lock lock(m_mutex);
    uint64_t changes = m_deviceChanges.load();
    bool usb = slot.target.linkType == LINK_USB;
    // Bounded steps: an interruption sets a flag from a signal handler, which cannot notify.
    while (!Stopping() && Clock::now() < due) {
        if (usb && m_deviceChanges.load() != changes)
            return;
        auto step = std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50));
        m_wake.wait_for(lock, step);
    }
}

bool CStation::Reserve() {
    std::lock_guard lock(m_mutex);
    if (Stopping())
        return false;
    if (m_options.boards > 0 && m_begun >= m_options.boards)
        return false;
    ++m_begun;
    return true;
}

void CStation::WriteSlotEvent(const Slot& slot, const char* state) {
    json event = {{"event", "slot"}, {"slot", slot.name}, {"state", state}};
    if (slot.boards > 0 || slot.state == SlotState::Flashing)
        event["slot_board"] = slot.state == SlotState::Flashing ? slot.boards + 1 : slot.boards;
    if (slot.state == SlotState::Remove)
        event["result"] = slot.lastPassed ? "pass" : "fail";
    WriteJsonLine(event);
}

void CStation::TellBlocked(Slot& slot, const std::string& blocked) {
    std::lock_guard lock(m_mutex);
    if (blocked == slot.blocked)
        return;
    slot.blocked = blocked;
    Publish(slot);
    EraseLive();
    if (!blocked.empty())
        std::fprintf(stderr, "tarvel-flash: %s: cannot look for a board: %s\n", slot.name.c_str(),
                     blocked.c_str());
    DrawLive();
    if (m_options.json) {
        json event = {{"event", "slot"}, {"slot", slot.name}, {"state", "waiting"}};
        if (!blocked.empty())
            event["error"] = blocked;
        WriteJsonLine(event);
    }
}

void CStation::SetState(Slot& slot, SlotState state) {
    std::lock_guard lock(m_mutex);
    if (slot.state == state)
        return;
    slot.state = state;
    slot.phase.clear();
    slot.round = 0;
    slot.percent = -1;
    if (state == SlotState::Flashing)
        slot.serialKnown = false; // another board
    Publish(slot);
    if (!m_options.json)
        return;
    switch (state) {
    case SlotState::Waiting:
        WriteSlotEvent(slot, "waiting");
        break;
    case SlotState::Flashing:
        WriteSlotEvent(slot, "flashing");
        break;
    case SlotState::Remove:
        WriteSlotEvent(slot, "remove");
        break;
    case SlotState::Stopped:
        WriteSlotEvent(slot, "stopped");
        break;
    case SlotState::Starting:
        break;
    }
}

void CStation::Record(Slot& slot, BoardResult& result) {
    json event = ResultRecord(result);
    int board = 0;
    {
        std::lock_guard lock(m_mutex);
        ++slot.boards;
        board = ++m_done;
        event["slot"] = slot.name;
        event["slot_board"] = slot.boards;
        event["board"] = board;
        if (m_options.boards > 0 && m_done >= m_options.boards)
            m_stop.store(true);
    }
    // Kept (with --results) before anything tells the board as done, a board whose record could
    // not be kept never told "ok"; in the boards' order, and without the station's lock: the
    // other slots flash on while this record waits for the file's lock or the disk. Each turn
    // is bounded by the one before it (a results file's wait and flush are).
    std::unique_lock turn(m_recordMutex);
    m_recordTurn.wait(turn, [&] { return m_recorded + 1 == board; });
    struct TurnDone {
        CStation& station;
        ~TurnDone() {
            ++station.m_recorded;
            station.m_recordTurn.notify_all();
        }
    } next{*this};
    std::string record = TellResult(m_options, result, event);
    std::lock_guard lock(m_mutex);
    const bool passed = Passed(result);
    (passed ? slot.passed : slot.failed) += 1;
    m_passed += passed;
    slot.lastPassed = passed;
    int code = result.exitCode == EXIT_OK && !passed ? int(EXIT_USAGE) : result.exitCode;
    m_worst = std::max(m_worst, code);
    if (m_view) {
        BoardDone done;
        done.passed = passed;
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
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        m_view->AddBoard(slot.index, done, std::move(record));
    }
    if (!m_options.json) {
        EraseLive();
        std::string text;
        char row[160];
        if (!m_tableHeader) {
            m_tableHeader = true;
            std::snprintf(row, sizeof row, "%5s  %-28s %5s  %-6s %8s  %s\n", "#", "slot", "board",
                          "result", "seconds", "details");
            text += row;
        }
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
        DrawLive();
    }
    m_wake.notify_all();
}

void CStation::RunHook(Slot& slot, const BoardResult& result) {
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
    std::lock_guard lock(m_mutex);
    if (notStarted) { // no board's lamp lights this shift: the run fails, whatever the boards
        ++m_hooksNotStarted;
        m_worst = std::max(m_worst, int(EXIT_USAGE));
    }
    std::string text = "--on-result '" + m_options.onResult.front() + "' " + problem;
    EraseLive();
    std::fprintf(stderr, "tarvel-flash: %s: %s\n", slot.name.c_str(), text.c_str());
    DrawLive();
    if (m_options.json)
        WriteJsonLine(
            {{"event", "hook"}, {"slot", slot.name}, {"slot_board", slot.boards}, {"error", text}});
}

void CStation::SlotLoop(Slot& slot) {
    Clock::time_point nextLook = Clock::now();
    auto look = [&] {
        WaitForLook(slot, nextLook);
        if (Stopping())
            return false;
        nextLook = Clock::now() + LOOK_PERIOD; // never faster, whatever a look took
        return true;
    };
    // Serial and UDP: the CRC of the firmware's range that the slot's last board answered once
    // flashed. A board that answers another is another board; one that answers the same after it
    // seemed gone (a contact that lost its answers) is the board flashed, never flashed twice.
    const bool usb = slot.target.linkType == LINK_USB;
    bool known = false;
    uint16_t flashedCrc = 0, crc = 0;
    while (!Stopping()) {
        SetState(slot, SlotState::Waiting);
        bool present = false;
        while (!present && look()) {
            std::string blocked;
            present = slot.session->BoardPresent(blocked);
            TellBlocked(slot, blocked);
        }
        if (!present)
            break;
        if (known && slot.session->BoardCrc(crc) && crc == flashedCrc) {
            SlotNote(slot, "the board just flashed answers again: it is not flashed twice");
        } else {
            if (!Reserve())
                break;
            SetState(slot, SlotState::Flashing);
            BoardResult result = slot.session->FlashBoard();
            result.target = slot.name;
            Record(slot, result);
            RunHook(slot, result);
            if (Stopping())
                break;
            known = !usb && slot.session->BoardCrc(flashedCrc);
        }
        {
            std::lock_guard lock(m_mutex);
            slot.swapSeen = usb || known; // shown with the state set next
        }
        SetState(slot, SlotState::Remove);
        // USB: the device is gone from the bus. Serial and UDP: nothing answered for 2 s, or
        // another board answers in its place (its CRC asked after any look it missed, and
        // every 2 s).
        Clock::time_point heard = Clock::now(), asked = heard;
        bool gone = false, replaced = false, missed = false;
        while (!gone && !replaced && look()) {
            std::string blocked;
            if (!slot.session->BoardPresent(blocked)) {
                missed = true;
                gone = usb || Clock::now() - heard >= GONE_AFTER;
                continue;
            }
            heard = Clock::now();
            if (usb || (!missed && heard - asked < GONE_AFTER))
                continue;
            missed = false;
            asked = heard;
            if (!slot.session->BoardCrc(crc))
                continue;
            replaced = known && crc != flashedCrc;
            if (!known) {
                flashedCrc = crc;
                known = true;
            }
        }
        if (replaced) {
            known = false;
            SlotNote(slot, "another board was put in: flashing it");
        }
    }
    SetState(slot, SlotState::Stopped);
    m_wake.notify_all();
}

void CStation::EraseLive() {
    if (!m_live || m_drawnLines == 0)
        return;
    std::fprintf(stderr, "\x1b[%dA\x1b[J", m_drawnLines);
    std::fflush(stderr);
    m_drawnLines = 0;
}

std::string CStation::LiveLine(const Slot& slot, size_t columns) const {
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

void CStation::DrawLive() {
    if (!m_live)
        return;
    size_t columns = TerminalColumns(stderr);
    std::string frame;
    if (m_drawnLines > 0)
        frame += "\x1b[" + std::to_string(m_drawnLines) + "A";
    for (const auto& slot : m_slots)
        frame += "\r\x1b[2K" + LiveLine(*slot, columns) + "\n";
    std::fputs(frame.c_str(), stderr);
    std::fflush(stderr);
    m_drawnLines = static_cast<int>(m_slots.size());
}

void CStation::PrintSummary(double seconds) const {
    const int failed = m_done - m_passed;
    const double perHour = seconds > 0 ? m_done * 3600.0 / seconds : 0;
    const CFirmware& firmware = *m_image.firmware;
    {
        json slots = json::array();
        for (const auto& slot : m_slots)
            slots.push_back({{"slot", slot->name},
                             {"boards", slot->boards},
                             {"passed", slot->passed},
                             {"failed", slot->failed}});
        json summary = SummaryRecord(m_done, m_passed, failed, seconds);
        summary["boards"] = m_done;
        summary["passed"] = m_passed;
        summary["boards_per_hour"] = std::round(perHour * 10) / 10;
        summary["slots"] = slots;
        if (m_hooksNotStarted > 0)
            summary["hooks_not_started"] = m_hooksNotStarted;
        summary["start"] = firmware.Start();
        summary["length"] = firmware.Length();
        summary["crc"] = firmware.Crc();
        summary["files"] = FilesJson(firmware.Parts());
        TellRecord(m_options, summary);
        if (m_options.json)
            return;
    }
    char line[256];
    std::string text;
    std::snprintf(line, sizeof line,
                  "station: %d board%s, %d passed, %d failed in %.1f s (%.0f boards per hour)\n",
                  m_done, m_done == 1 ? "" : "s", m_passed, failed, seconds, perHour);
    text += line;
    if (m_hooksNotStarted > 0) {
        std::snprintf(line, sizeof line, "--on-result did not start for %d board%s\n",
                      m_hooksNotStarted, m_hooksNotStarted == 1 ? "" : "s");
        text += line;
    }
    for (const auto& slot : m_slots) {
        std::snprintf(line, sizeof line, "  %-28s %d board%s, %d passed, %d failed\n",
                      slot->name.c_str(), slot->boards, slot->boards == 1 ? "" : "s", slot->passed,
                      slot->failed);
        text += line;
    }
    std::snprintf(
        line, sizeof line, "firmware: crc 0x%04X, 0x%08X..0x%08X, as read at the start from %s\n",
        firmware.Crc(), firmware.Start(),
        firmware.Start() + (firmware.Length() ? firmware.Length() - 1 : 0), m_options.file.c_str());
    text += line;
    WriteOut(text);
}

bool CStation::StartPage() {
    const CFirmware& firmware = *m_image.firmware;
    StationInfo info;
    info.run = m_options.record.run;
    info.host = m_options.record.host;
    info.stationId = m_options.record.stationId;
    info.operatorName = m_options.record.operatorName;
    info.version = TARVEL_VERSION;
    // The file's own name, as an operator knows it.
    info.firmwareName = m_options.file.substr(m_options.file.find_last_of("/\\") + 1);
    info.firmwareFiles = std::max<size_t>(1, m_options.files.size());
    info.firmwareSha256 = Sha256Text(firmware.ImageSha256());
    info.firmwareCrc = firmware.Crc();
    info.started = m_options.record.started;
    info.resultsFile = m_options.results;
    std::vector<std::string> names;
    for (const auto& slot : m_slots)
        names.push_back(slot->name);
    m_view = std::make_unique<CStationView>(info, names);
    if (!m_options.results.empty()) {
        // The page's results are this run's lines of the file, from where it ends now on.
        std::unique_ptr<FILE, int (*)(FILE*)> file(OpenFile(m_options.results, "rb"), std::fclose);
        if (file && std::fseek(file.get(), 0, SEEK_END) == 0) {
            const long size = std::ftell(file.get());
            if (size > 0)
                m_view->SetResultsFileStart(static_cast<uint64_t>(size));
        }
    }
    for (const auto& slot : m_slots)
        Publish(*slot);
    m_http = std::make_unique<CStationHttp>(*m_view);
    std::string error;
    if (!m_http->Start(m_options.http, error)) {
        std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
        m_http.reset();
        m_view.reset();
        return false;
    }
    const bool everywhere = m_options.http.address == "0.0.0.0";
    std::fprintf(stderr, "tarvel-flash: station page: http://%s:%d/%s\n",
                 everywhere
                     ? (m_options.record.host.empty() ? "localhost" : m_options.record.host.c_str())
                     : m_options.http.address.c_str(),
                 m_http->Port(), everywhere ? " (on every address of this computer)" : "");
    return true;
}

int CStation::Run() {
    const auto start = Clock::now();
    for (const DeviceTarget& target : m_options.targets)
        m_slots.push_back(std::make_unique<Slot>(target, m_slots.size()));
    // Each slot holds its device for the whole run: another flasher on this host is refused
    // before any board is touched.
    for (auto& slot : m_slots) {
        slot->reporter = std::make_unique<CSlotReporter>(*this, *slot);
        slot->session = std::make_unique<CSlotSession>(PlanOf(m_options), slot->target,
                                                       m_image.firmware, *slot->reporter);
        std::string error;
        if (!slot->session->Hold(error)) {
            std::fprintf(stderr, "tarvel-flash: %s\n", error.c_str());
            TellRecord(m_options, SummaryRecord(0, 0, 0, 0), true);
            return EXIT_USAGE;
        }
    }
    if (m_options.httpGiven && !StartPage()) {
        TellRecord(m_options, SummaryRecord(0, 0, 0, 0), true);
        return EXIT_USAGE;
    }
    // USB slots look again at once when a device comes or goes (where the system tells).
    std::unique_ptr<CDeviceMonitor> monitor;
    if (std::any_of(m_slots.begin(), m_slots.end(),
                    [](const auto& s) { return s->target.linkType == LINK_USB; })) {
        monitor = NewDeviceMonitor();
        if (monitor && !monitor->Start(&CStation::OnDeviceChange, this))
            monitor.reset();
    }
    if (!m_options.json && !m_options.quiet)
        std::fprintf(stderr,
                     "tarvel-flash: station: %zu slot%s, firmware crc 0x%04X; seat a board in a "
                     "slot to flash it (Ctrl-C ends)\n",
                     m_slots.size(), m_slots.size() == 1 ? "" : "s", m_image.crc);
    for (auto& slot : m_slots)
        slot->thread = std::thread([this, s = slot.get()] { SlotLoop(*s); });
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            bool running = std::any_of(m_slots.begin(), m_slots.end(), [](const auto& s) {
                return s->state != SlotState::Stopped;
            });
            if (!running)
                break;
            DrawLive();
            m_wake.wait_for(lock, REDRAW_PERIOD);
        }
        DrawLive();
    }
    for (auto& slot : m_slots)
        slot->thread.join();
    if (monitor)
        monitor->Stop();
    if (m_view) {
        m_view->Close();
        m_http->Stop();
    }
    PrintSummary(Seconds(Clock::now() - start));
    return m_worst;
}

} // namespace

int RunStation(const CliOptions& options, const FirmwareImage& image) {
    CStation station(options, image);
    return station.Run();
}

} // namespace tarvel

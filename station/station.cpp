#include "station/station.h"

#include "core/engine/operations.h"
#include "core/transport/hid_api.h"

#include <algorithm>
#include <thread>

namespace tarvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto LOOK_PERIOD = std::chrono::milliseconds(STATION_LOOK_MS);
constexpr auto GONE_AFTER = std::chrono::milliseconds(BOARD_GONE_MS);
constexpr auto TICK_PERIOD = std::chrono::milliseconds(200);

bool Passed(const BoardResult& r) {
    return r.status == BoardStatus::Ok && r.exitCode == EXIT_OK;
}

} // namespace

struct CStation::Slot {
    Slot(const DeviceTarget& t, size_t i) : target(t) {
        status.index = i;
        status.name = t.Name();
        status.link = t.linkType;
    }
    DeviceTarget target;
    std::unique_ptr<CBoardEvents> events;
    std::unique_ptr<CSlotSession> session;
    std::thread thread;
    SlotStatus status; // under the station's mutex
};

// A slot's board job, told to the station.
class CStation::CSlotEvents final : public CBoardEvents {
public:
    CSlotEvents(CStation& station, Slot& slot) : m_station(station), m_slot(slot) {}
    void Log(const std::string&) override {} // in the result
    void Phase(BoardPhase phase, int round) override {
        SlotStatus now;
        {
            std::lock_guard lock(m_station.m_mutex);
            m_slot.status.phase = PhaseName(phase);
            m_slot.status.round = round;
            m_slot.status.percent = -1;
            now = m_slot.status;
        }
        m_station.m_sink.SlotPhase(now);
    }
    void Progress(int32_t records, int32_t total) override {
        if (total <= 0)
            return;
        const int percent =
            static_cast<int>(std::min<int64_t>(100, int64_t{100} * records / total));
        SlotStatus now;
        bool tell = false;
        {
            std::lock_guard lock(m_station.m_mutex);
            int& told = m_slot.status.percent;
            // A batch sent again reads the file from its start: what was told stands.
            if (percent <= told)
                return;
            tell = told < 0 || percent / 10 != told / 10 || percent == 100;
            told = percent;
            now = m_slot.status;
        }
        m_station.m_sink.SlotProgress(now, records, total, tell);
    }
    void Note(const std::string& text) override { m_station.Note(m_slot, text); }
    void SerialNumber(uint64_t number) override {
        SlotStatus now;
        {
            std::lock_guard lock(m_station.m_mutex);
            m_slot.status.serialKnown = true;
            m_slot.status.serialNumber = number;
            now = m_slot.status;
        }
        m_station.m_sink.SlotSerialNumber(now);
        CBoardEvents::SerialNumber(number); // as a note
    }
    void FirmwareFaults(const FirmwareRequest&, const FirmwareImage&) override {}
    void TraceFailed(const std::string& what, int error) override {
        if (m_station.m_config.traceFailed)
            m_station.m_config.traceFailed(what, error);
    }
    std::string Halted() override {
        return m_station.m_config.halted ? m_station.m_config.halted() : std::string();
    }

private:
    CStation& m_station;
    Slot& m_slot;
};

CStation::CStation(StationConfig config, CStationSink& sink)
    : m_config(std::move(config)), m_sink(sink) {
    for (const DeviceTarget& target : m_config.targets)
        m_slots.push_back(std::make_unique<Slot>(target, m_slots.size()));
}

CStation::~CStation() {
    Stop();
    for (auto& slot : m_slots)
        if (slot->thread.joinable())
            slot->thread.join();
}

bool CStation::Hold(std::string& error) {
    for (auto& slot : m_slots) {
        slot->events = std::make_unique<CSlotEvents>(*this, *slot);
        slot->session = std::make_unique<CSlotSession>(m_config.plan, slot->target,
                                                       m_config.firmware, *slot->events);
        if (!slot->session->Hold(error))
            return false;
    }
    return true;
}

void CStation::Stop() {
    m_stop.store(true);
    m_wake.notify_all();
}

bool CStation::Stopping() const {
    return m_stop.load() || (m_config.plan.stop && m_config.plan.stop->load());
}

SlotStatus CStation::StatusOf(const Slot& slot) const {
    return slot.status;
}

std::vector<SlotStatus> CStation::Statuses() {
    std::lock_guard lock(m_mutex);
    std::vector<SlotStatus> all;
    for (const auto& slot : m_slots)
        all.push_back(slot->status);
    return all;
}

void CStation::OnDeviceChange(void* context, DeviceChange, const char*) {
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
    if (m_config.boards > 0 && m_begun >= m_config.boards)
        return false;
    ++m_begun;
    return true;
}

void CStation::SetState(Slot& slot, SlotState state) {
    SlotStatus now;
    {
        std::lock_guard lock(m_mutex);
        SlotStatus& s = slot.status;
        if (s.state == state)
            return;
        s.state = state;
        s.phase.clear();
        s.round = 0;
        s.percent = -1;
        if (state == SlotState::Flashing)
            s.serialKnown = false; // another board
        now = s;
    }
    m_sink.SlotChanged(now);
}

void CStation::TellBlocked(Slot& slot, const std::string& blocked) {
    SlotStatus now;
    {
        std::lock_guard lock(m_mutex);
        if (blocked == slot.status.blocked)
            return;
        slot.status.blocked = blocked;
        now = slot.status;
    }
    m_sink.SlotBlocked(now);
}

void CStation::Note(Slot& slot, const std::string& text) {
    SlotStatus now;
    {
        std::lock_guard lock(m_mutex);
        now = slot.status;
    }
    m_sink.SlotNote(now, text);
}

void CStation::Record(Slot& slot, BoardResult& result) {
    int board = 0;
    SlotStatus now;
    {
        std::lock_guard lock(m_mutex);
        ++slot.status.boards;
        board = ++m_done;
        if (m_config.boards > 0 && m_done >= m_config.boards)
            m_stop.store(true);
        now = slot.status;
    }
    // Kept before anything tells the board as done, so that a board whose record could not be
    // kept is never told "ok"; in the boards' order, and without the station's lock: the other
    // slots flash on while this record waits for a file's lock or the disk. Each turn is
    // bounded by the one before it (a results file's wait and flush are).
    std::unique_lock turn(m_recordMutex);
    m_recordTurn.wait(turn, [&] { return m_recorded + 1 == board; });
    struct TurnDone {
        CStation& station;
        ~TurnDone() {
            ++station.m_recorded;
            station.m_recordTurn.notify_all();
        }
    } next{*this};
    std::string line;
    m_sink.KeepRecord(now, board, result, line);
    {
        std::lock_guard lock(m_mutex);
        const bool passed = Passed(result);
        (passed ? slot.status.passed : slot.status.failed) += 1;
        m_passed += passed;
        slot.status.lastPassed = passed;
        int code = result.exitCode == EXIT_OK && !passed ? int(EXIT_USAGE) : result.exitCode;
        m_worst = std::max(m_worst, code);
        now = slot.status;
    }
    m_sink.BoardDone(now, board, result, line);
    m_wake.notify_all();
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
    // A board that failed is no reference: its flash may answer anything, and another answer
    // each time (a weak cell); it is the board seated until nothing answers for 2 s.
    const bool usb = slot.target.linkType == LINK_USB;
    bool known = false, failed = false;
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
            Note(slot, "the board just flashed answers again: it is not flashed twice");
        } else {
            if (!Reserve())
                break;
            SetState(slot, SlotState::Flashing);
            BoardResult result = slot.session->FlashBoard();
            result.target = slot.status.name;
            Record(slot, result);
            SlotStatus now;
            {
                std::lock_guard lock(m_mutex);
                now = slot.status;
            }
            m_sink.AfterBoard(now, result);
            if (Stopping())
                break;
            failed = !Passed(result);
            known = !usb && !failed && slot.session->BoardCrc(flashedCrc);
        }
        {
            std::lock_guard lock(m_mutex);
            slot.status.swapSeen = usb || known; // shown with the state set next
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
            if (usb || failed || (!missed && heard - asked < GONE_AFTER))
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
            Note(slot, "another board was put in: flashing it");
        }
        if (gone)
            failed = false;
    }
    SetState(slot, SlotState::Stopped);
    m_wake.notify_all();
}

StationTotals CStation::Run() {
    const auto start = Clock::now();
    m_sink.Started(Statuses());
    // USB slots look again at once when a device comes or goes (where the system tells).
    std::unique_ptr<CDeviceMonitor> monitor;
    if (std::any_of(m_slots.begin(), m_slots.end(),
                    [](const auto& s) { return s->target.linkType == LINK_USB; })) {
        monitor = NewDeviceMonitor();
        if (monitor && !monitor->Start(&CStation::OnDeviceChange, this))
            monitor.reset();
    }
    for (auto& slot : m_slots)
        slot->thread = std::thread([this, s = slot.get()] { SlotLoop(*s); });
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            bool running = std::any_of(m_slots.begin(), m_slots.end(), [](const auto& s) {
                return s->status.state != SlotState::Stopped;
            });
            if (!running)
                break;
            m_wake.wait_for(lock, TICK_PERIOD);
        }
        m_sink.Tick(Statuses());
    }
    m_sink.Tick(Statuses());
    for (auto& slot : m_slots)
        slot->thread.join();
    if (monitor)
        monitor->Stop();
    StationTotals totals;
    {
        std::lock_guard lock(m_mutex);
        totals.boards = m_done;
        totals.passed = m_passed;
        totals.worst = m_worst;
    }
    totals.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    totals.slots = Statuses();
    return totals;
}

} // namespace tarvel

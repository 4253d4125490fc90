#pragma once
// A production line's station: each target is a slot (a socket of the fixture) that runs on a
// thread of its own. It waits for a board to be seated, flashes it as one board job of the plan
// does, keeps its record and tells its result, then waits for the board to be taken out before
// it waits for the next, so that a seated board is flashed once (a board that answers with the
// CRC of the one just flashed is that board; one that answers another CRC is another). The
// firmware is read and checked once for the whole run. A failed board never stops its slot or
// another; the board count, the plan's stop flag or Stop end the run, each slot once its
// current board is done or abandoned.
//
// The station reports what it does to its sinks (the terminal, JSON events, records, hooks, the
// page), never while the station's lock is held: a sink that waits (a results file's lock, a
// hook) holds up its own slot alone. Records are kept one at a time in the boards' order.

#include "board/board_job.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel {

enum class SlotState { Starting, Waiting, Flashing, Remove, Stopped };

// A slot as the station has it when it reports to a sink: a copy of its own.
struct SlotStatus {
    size_t index = 0; // in the station's slots
    std::string name; // the target's canonical name
    LinkType link = LINK_UDP;
    SlotState state = SlotState::Starting;
    std::string phase;       // flashing: the board job's phase
    int round = 0;           // flashing: the flash round of the phase
    int percent = -1;        // programming: how far; -1 before
    bool lastPassed = false; // remove: the board just flashed passed
    bool swapSeen = true;    // remove: a board put in its place is told (else it must be out 2 s)
    std::string blocked;     // waiting: why the slot cannot look, "" when it can
    int boards = 0, passed = 0, failed = 0;
    bool serialKnown = false; // the board flashing (or just flashed) got this serial number
    uint64_t serialNumber = 0;
};

// What a run came to.
struct StationTotals {
    int boards = 0, passed = 0;
    int worst = EXIT_OK; // the worst of the boards' exit codes (a board that did not pass: 2 at
                         // least)
    double seconds = 0;
    std::vector<SlotStatus> slots;
};

// Told what the station does, from the slots' threads (several at once) and the station's own;
// a sink keeps its own order where it needs one.
class CStationSink {
public:
    virtual ~CStationSink() = default;
    // Every slot, once held and before any looks for a board.
    virtual void Started(const std::vector<SlotStatus>& slots) { (void)slots; }
    // The slot's state changed (waiting, flashing, remove, stopped).
    virtual void SlotChanged(const SlotStatus& slot) { (void)slot; }
    // Why the slot cannot look for a board changed (slot.blocked; "" once it can again).
    virtual void SlotBlocked(const SlotStatus& slot) { (void)slot; }
    // The board job's phase (slot.phase, slot.round).
    virtual void SlotPhase(const SlotStatus& slot) { (void)slot; }
    // Programming went on to slot.percent; tell: a step worth telling (the first, each tenth,
    // the end).
    virtual void SlotProgress(const SlotStatus& slot, int32_t records, int32_t total, bool tell) {
        (void)slot;
        (void)records;
        (void)total;
        (void)tell;
    }
    // The board was given slot.serialNumber.
    virtual void SlotSerialNumber(const SlotStatus& slot) { (void)slot; }
    // A note of the board job or the station ("another board was put in: flashing it").
    virtual void SlotNote(const SlotStatus& slot, const std::string& text) {
        (void)slot;
        (void)text;
    }
    // The board's record, kept before anything tells the board as done: a sink that keeps it
    // may make result "unrecorded" and sets line (the record as told). One board at a time, in
    // the boards' order; board: the run's count of boards, this one included.
    virtual void KeepRecord(const SlotStatus& slot, int board, BoardResult& result,
                            std::string& line) {
        (void)slot;
        (void)board;
        (void)result;
        (void)line;
    }
    // The board is done, its record kept (line: as told, its line end included); in the
    // boards' order.
    virtual void BoardDone(const SlotStatus& slot, int board, const BoardResult& result,
                           const std::string& line) {
        (void)slot;
        (void)board;
        (void)result;
        (void)line;
    }
    // After BoardDone, on the slot's thread before it looks for the board's removal: the
    // --on-result command's place.
    virtual void AfterBoard(const SlotStatus& slot, const BoardResult& result) {
        (void)slot;
        (void)result;
    }
    // Every 200 ms or so while the run lasts, and once at its end, from the station's thread.
    virtual void Tick(const std::vector<SlotStatus>& slots) { (void)slots; }
};

struct StationConfig {
    BoardPlan plan;                    // each board's job (plan.stop ends the run too)
    std::vector<DeviceTarget> targets; // the slots
    FirmwarePtr firmware;              // read and checked once
    int boards = 0;                    // stop after this many boards; 0: never
    // The front end's part in each board job (see CBoardEvents): a trace file that could not be
    // written, and why it stopped the jobs (its output failed). Empty: nothing.
    std::function<void(const std::string& what, int error)> traceFailed;
    std::function<std::string()> halted;
};

class CStation {
public:
    CStation(StationConfig config, CStationSink& sink);
    ~CStation();
    CStation(const CStation&) = delete;
    CStation& operator=(const CStation&) = delete;
    // Takes this host's lock on every slot's device, before any board is touched; false with
    // the reason when another flasher has one.
    bool Hold(std::string& error);
    // Runs the slots until the run ends (Hold first); every slot's thread has ended when it
    // returns.
    StationTotals Run();
    // Ends the run as the board count does: from any thread.
    void Stop();

private:
    struct Slot;
    class CSlotEvents;

    void SlotLoop(Slot& slot);
    void WaitForLook(Slot& slot, std::chrono::steady_clock::time_point due);
    bool Stopping() const;
    bool Reserve();
    void SetState(Slot& slot, SlotState state);
    void TellBlocked(Slot& slot, const std::string& blocked);
    void Note(Slot& slot, const std::string& text);
    void Record(Slot& slot, BoardResult& result);
    SlotStatus StatusOf(const Slot& slot) const; // under m_mutex
    std::vector<SlotStatus> Statuses();
    static void OnDeviceChange(void* context, DeviceChange change, const char* path);

    const StationConfig m_config;
    CStationSink& m_sink;
    std::vector<std::unique_ptr<Slot>> m_slots;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // a slot's wait for its next look; the station thread's too
    // The boards' records, kept one at a time in the boards' order (taken before m_mutex).
    std::mutex m_recordMutex;
    std::condition_variable m_recordTurn;
    int m_recorded = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_deviceChanges{0};
    int m_begun = 0, m_done = 0, m_passed = 0, m_worst = EXIT_OK;
};

} // namespace tarvel

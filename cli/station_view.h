#pragma once
// What a station's page and its monitoring see: the slots' states and counts, the station's
// totals, and the run's results. The station tells it each change (a quick copy under a mutex of
// its own, never a wait on a reader); the HTTP server's threads read it, format what they read
// outside the lock, and wait for changes with a bound. Nothing here touches a device or a socket.
//
// Thread safety: every member may be called from any thread at any time.

#include "station/station.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvel {

// What the station is: its identity and the firmware it flashes.
struct StationInfo {
    std::string run, host, stationId, operatorName, version;
    std::string firmwareName;   // the first file's name, as given
    size_t firmwareFiles = 1;   // how many files are merged into the image
    std::string firmwareSha256; // the image's, 64 hex digits
    uint16_t firmwareCrc = 0;
    std::chrono::system_clock::time_point started{};
    std::string resultsFile; // --results FILE; "" without
};

// A slot's state as the station's JSON slot events name it.
using SlotViewState = SlotState;
const char* SlotViewStateName(SlotViewState state);

// A slot now: what the station shows of it live.
struct SlotLive {
    SlotViewState state = SlotViewState::Starting;
    std::string phase;        // flashing: "connecting", "erasing", "programming", ...
    int round = 0;            // flashing: the flash round, 0 outside rounds
    int percent = -1;         // programming: how far; -1 before
    int board = 0;            // the slot's board count, the one flashing included
    std::string blocked;      // waiting: why the slot cannot look for a board
    bool lastPassed = false;  // remove: the board just flashed passed
    bool serialKnown = false; // the board in the slot got a serial number
    uint64_t serialNumber = 0;
};

// A board that ended: the figures the page and the metrics count.
struct BoardDone {
    bool passed = false;
    int statusIndex = 0; // into BOARD_STATUSES
    std::string error;   // why it failed
    double seconds = 0;
    uint32_t rounds = 0, resent = 0;
    bool serialKnown = false;
    uint64_t serialNumber = 0;
    std::chrono::system_clock::time_point ended{};
};

// The statuses a board ends in, as results and metrics name them.
// In the order of BoardStatus.
inline constexpr std::array<const char*, 5> BOARD_STATUSES = {"ok", "verification-failed",
                                                              "no-response", "error", "unrecorded"};
// The upper bounds (seconds) of the board-time histogram's buckets; +Inf follows.
inline constexpr std::array<double, 10> BOARD_SECONDS_BUCKETS = {1,  2,  5,   10,  20,
                                                                 30, 60, 120, 300, 600};

// A page of the run's results.
struct ResultsPage {
    size_t total = 0;               // this run's results in all
    size_t first = 0;               // the index of the oldest one still held (memory only)
    std::vector<std::string> lines; // the records, each a JSON object's text
    std::string error;              // the results file could not be read
};

class CStationView {
public:
    // Results held in memory without --results: the newest this many.
    static constexpr size_t RESULTS_KEPT = 10000;

    CStationView(StationInfo info, std::vector<std::string> slotNames);

    void SetSlot(size_t slot, const SlotLive& live);
    // A board's end, with its result record's text as kept (one JSON object, no line end).
    void AddBoard(size_t slot, const BoardDone& done, std::string record);
    // The station ended: no more changes; waiting readers are woken.
    void Close();

    // A number that grows with every change.
    uint64_t Version() const;
    // Waits until the view changed past version (true, version set to the new one), the view
    // closed, or timeout passed (false).
    bool WaitForChange(uint64_t& version, std::chrono::milliseconds timeout) const;
    bool Closed() const;

    // The state as JSON (/api/state and each live update).
    std::string StateJson() const;
    // The Prometheus text format, version 0.0.4 (/metrics).
    std::string MetricsText() const;
    // The run's results from offset on, at most limit of them: from the results file where
    // the run keeps one (its lines of this run only, read from where the run began in it),
    // else from memory.
    ResultsPage Results(size_t offset, size_t limit) const;
    // The results file's size when the run began: its lines from there on are read.
    void SetResultsFileStart(uint64_t offset);

private:
    struct SlotModel {
        std::string name;
        SlotLive live;
        int passed = 0, failed = 0;
        bool haveLast = false;
        BoardDone last;
        std::array<uint64_t, BOARD_STATUSES.size()> byStatus{};
        std::array<uint64_t, BOARD_SECONDS_BUCKETS.size()> buckets{}; // not cumulative
        uint64_t boards = 0;
        double secondsSum = 0;
        uint64_t rounds = 0, resent = 0;
    };
    struct Snapshot {
        std::vector<SlotModel> slots;
        bool closed = false;
        std::chrono::system_clock::time_point closedAt{};
    };
    Snapshot Copy() const;
    ResultsPage ResultsFromFile(size_t offset, size_t limit) const;

    const StationInfo m_info;
    const std::chrono::steady_clock::time_point m_startedSteady;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SlotModel> m_slots;
    // Without --results: the newest RESULTS_KEPT records, shared with the readers copying them.
    std::deque<std::shared_ptr<const std::string>> m_results;
    size_t m_resultsTotal = 0;
    uint64_t m_resultsFileStart = 0;
    uint64_t m_version = 0;
    bool m_closed = false;
    std::chrono::system_clock::time_point m_closedAt{};
    mutable std::mutex m_fileMutex; // one reader of the results file at a time
};

} // namespace tarvel

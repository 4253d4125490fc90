#pragma once
// The station's records: each board's record (its result with the slot, the slot's count of
// boards and the run's) kept as the board's last step, in the run's results file when it has
// one, by the one writer every front end keeps records with.

#include "records/board_record.h"
#include "station/station.h"

#include <functional>
#include <string>

namespace tarvel {

class CRecordSink final : public CStationSink {
public:
    // failed: told the results file's reason whenever a record could not be kept.
    CRecordSink(const RunRecord& run, std::function<void(const std::string&)> failed)
        : m_run(run), m_failed(std::move(failed)) {}
    void KeepRecord(const SlotStatus& slot, int board, BoardResult& result,
                    std::string& line) override;

private:
    const RunRecord& m_run;
    std::function<void(const std::string&)> m_failed;
};

// Tells each sink in turn, in the order given.
class CSinks final : public CStationSink {
public:
    explicit CSinks(std::vector<CStationSink*> sinks) : m_sinks(std::move(sinks)) {}
    // One more, told after those before it; before the station runs.
    void Add(CStationSink& sink) { m_sinks.push_back(&sink); }
    void Started(const std::vector<SlotStatus>& slots) override;
    void SlotChanged(const SlotStatus& slot) override;
    void SlotBlocked(const SlotStatus& slot) override;
    void SlotPhase(const SlotStatus& slot) override;
    void SlotProgress(const SlotStatus& slot, int32_t records, int32_t total, bool tell) override;
    void SlotSerialNumber(const SlotStatus& slot) override;
    void SlotNote(const SlotStatus& slot, const std::string& text) override;
    void KeepRecord(const SlotStatus& slot, int board, BoardResult& result,
                    std::string& line) override;
    void BoardDone(const SlotStatus& slot, int board, const BoardResult& result,
                   const std::string& line) override;
    void AfterBoard(const SlotStatus& slot, const BoardResult& result) override;
    void Tick(const std::vector<SlotStatus>& slots) override;

private:
    std::vector<CStationSink*> m_sinks;
};

} // namespace tarvel

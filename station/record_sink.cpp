#include "station/record_sink.h"

namespace tarvel {

void CRecordSink::KeepRecord(const SlotStatus& slot, int board, BoardResult& result,
                             std::string& line) {
    nlohmann::json record = ResultRecord(result);
    record["slot"] = slot.name;
    record["slot_board"] = slot.boards;
    record["board"] = board;
    KeptRecord kept = KeepBoardRecord(m_run, result, std::move(record));
    if (!kept.failure.empty() && m_failed)
        m_failed(kept.failure);
    line = std::move(kept.line);
}

void CSinks::Started(const std::vector<SlotStatus>& slots) {
    for (CStationSink* sink : m_sinks)
        sink->Started(slots);
}
void CSinks::SlotChanged(const SlotStatus& slot) {
    for (CStationSink* sink : m_sinks)
        sink->SlotChanged(slot);
}
void CSinks::SlotBlocked(const SlotStatus& slot) {
    for (CStationSink* sink : m_sinks)
        sink->SlotBlocked(slot);
}
void CSinks::SlotPhase(const SlotStatus& slot) {
    for (CStationSink* sink : m_sinks)
        sink->SlotPhase(slot);
}
void CSinks::SlotProgress(const SlotStatus& slot, int32_t records, int32_t total, bool tell) {
    for (CStationSink* sink : m_sinks)
        sink->SlotProgress(slot, records, total, tell);
}
void CSinks::SlotSerialNumber(const SlotStatus& slot) {
    for (CStationSink* sink : m_sinks)
        sink->SlotSerialNumber(slot);
}
void CSinks::SlotNote(const SlotStatus& slot, const std::string& text) {
    for (CStationSink* sink : m_sinks)
        sink->SlotNote(slot, text);
}
void CSinks::KeepRecord(const SlotStatus& slot, int board, BoardResult& result, std::string& line) {
    for (CStationSink* sink : m_sinks)
        sink->KeepRecord(slot, board, result, line);
}
void CSinks::BoardDone(const SlotStatus& slot, int board, const BoardResult& result,
                       const std::string& line) {
    for (CStationSink* sink : m_sinks)
        sink->BoardDone(slot, board, result, line);
}
void CSinks::AfterBoard(const SlotStatus& slot, const BoardResult& result) {
    for (CStationSink* sink : m_sinks)
        sink->AfterBoard(slot, result);
}
void CSinks::Tick(const std::vector<SlotStatus>& slots) {
    for (CStationSink* sink : m_sinks)
        sink->Tick(slots);
}

} // namespace tarvel

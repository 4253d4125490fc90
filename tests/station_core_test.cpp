// The station in this process against simulated boards, its sinks test doubles: the seating of
// boards, the order records are kept in, and slots that never wait for another's record.

#include "core/image/firmware_load.h"
#include "core/session/target_word.h"
#include "sim_fixtures.h"
#include "station/station.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

// Keeps what the station tells; the first record waits, as a results file's lock held by
// another station makes it wait, until the other slot's board is programmed to its end.
class CHeldRecordSink final : public CStationSink {
public:
    void SlotProgress(const SlotStatus& slot, int32_t, int32_t, bool) override {
        std::lock_guard lock(m_mutex);
        if (slot.percent == 100)
            m_programmed.push_back(slot.name);
        m_changed.notify_all();
    }
    void KeepRecord(const SlotStatus& slot, int board, BoardResult& result,
                    std::string& line) override {
        std::unique_lock lock(m_mutex);
        m_kept.push_back(board);
        if (board == 1) {
            // Bounded so that a station that held its lock here fails the test, not hangs it.
            m_otherGoesOn = m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
                for (const std::string& name : m_programmed)
                    if (name != slot.name)
                        return true;
                return false;
            });
        }
        line = slot.name + " " + StatusName(result.status) + "\n";
    }
    void BoardDone(const SlotStatus& slot, int board, const BoardResult&,
                   const std::string& line) override {
        std::lock_guard lock(m_mutex);
        m_done.push_back(board);
        m_lines.push_back(line);
        EXPECT_EQ(slot.boards, 1) << slot.name;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_programmed, m_lines;
    std::vector<int> m_kept, m_done;
    bool m_otherGoesOn = false;
};

} // namespace

TEST(StationCore, ASlotFlashesOnWhileAnotherSlotsRecordWaitsAndRecordsKeepTheBoardsOrder) {
    CTempFile hex(SmallFirmware(5));
    FirmwareRequest request;
    request.files = {hex.Path()};
    FirmwareImage image;
    std::string error;
    ASSERT_TRUE(LoadFirmware(request, image, error)) << error;
    SimOnLoopback first, second;
    StationConfig config;
    config.plan.command = BoardCommand::Flash;
    config.plan.firmware = request;
    config.firmware = image.firmware;
    config.boards = 2;
    for (const SimOnLoopback* sim : {&first, &second}) {
        DeviceTarget target;
        ASSERT_TRUE(ParseTargetWord("udp:" + sim->Target(), target, error)) << error;
        config.targets.push_back(target);
    }
    CHeldRecordSink sink;
    CStation station(config, sink);
    ASSERT_TRUE(station.Hold(error)) << error;
    StationTotals totals = station.Run();
    EXPECT_TRUE(sink.m_otherGoesOn) << "the other slot did not program while a record waited";
    EXPECT_EQ(totals.boards, 2);
    EXPECT_EQ(totals.passed, 2);
    EXPECT_EQ(totals.worst, EXIT_OK);
    EXPECT_EQ(sink.m_kept, (std::vector<int>{1, 2}));
    EXPECT_EQ(sink.m_done, (std::vector<int>{1, 2}));
    ASSERT_EQ(sink.m_lines.size(), 2u);
    EXPECT_NE(sink.m_lines[0], sink.m_lines[1]); // one board of each slot
    for (const SlotStatus& slot : totals.slots) {
        EXPECT_EQ(slot.boards, 1) << slot.name;
        EXPECT_EQ(slot.state, SlotState::Stopped) << slot.name;
    }
}

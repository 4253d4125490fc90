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

// A station's configuration that flashes the firmware file to every board, with no slot yet.
static StationConfig FlashingStation(const std::string& firmware) {
    StationConfig config;
    config.plan.command = BoardCommand::Flash;
    config.plan.firmware.files = {firmware};
    FirmwareImage image;
    std::string error;
    EXPECT_TRUE(LoadFirmware(config.plan.firmware, image, error)) << error;
    config.firmware = image.firmware;
    return config;
}

TEST(StationCore, ASlotFlashesOnWhileAnotherSlotsRecordWaitsAndRecordsKeepTheBoardsOrder) {
    CTempFile hex(SmallFirmware(5));
    std::string error;
    SimOnLoopback first, second;
    StationConfig config = FlashingStation(hex.Path());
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

namespace {

// Keeps each board's status and each state a slot takes, for a test to wait on.
class CSeatingSink final : public CStationSink {
public:
    void SlotChanged(const SlotStatus& slot) override {
        std::lock_guard lock(m_mutex);
        m_states.push_back(slot.state);
        m_changed.notify_all();
    }
    void BoardDone(const SlotStatus&, int, const BoardResult& result, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_statuses.push_back(StatusName(result.status));
        m_changed.notify_all();
    }
    // Bounded: a station that never gets there fails the test, not hangs it.
    template <typename Done> bool WaitFor(Done done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), done);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SlotState> m_states;
    std::vector<std::string> m_statuses;
};

} // namespace

// A board whose flash answers another CRC at every read (a weak cell) fails once and is the
// board seated until it is taken out: it is never taken for a new board and flashed again.
TEST(StationCore, AFailedBoardIsTheBoardSeatedUntilItIsTakenOut) {
    CTempFile hex(SmallFirmware(5));
    std::string error;
    SimDeviceConfig weakFlash;
    weakFlash.weakFlash = true;
    auto weak = std::make_unique<CSimServer>(weakFlash, SimFaults{});
    ASSERT_TRUE(weak->Bind("127.0.0.1", 0, error)) << error;
    weak->Start();
    const uint16_t port = weak->Port();
    StationConfig config = FlashingStation(hex.Path());
    config.plan.rounds = 1;
    config.boards = 2;
    DeviceTarget target;
    ASSERT_TRUE(ParseTargetWord("udp:127.0.0.1:" + std::to_string(port), target, error));
    config.targets.push_back(target);
    CSeatingSink sink;
    CStation station(config, sink);
    ASSERT_TRUE(station.Hold(error)) << error;
    std::thread run([&] { station.Run(); });

    ASSERT_TRUE(sink.WaitFor([&] { return sink.m_statuses.size() == 1; }));
    // Looked at for longer than a board's check of what is seated takes (2 s of looks, each a
    // request), the failed board is still the one board.
    const uint32_t looked = weak->Datagrams();
    for (int k = 0; k < 600 && weak->Datagrams() < looked + 16; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(weak->Datagrams(), looked + 16);
    {
        std::lock_guard lock(sink.m_mutex);
        EXPECT_EQ(sink.m_statuses, (std::vector<std::string>{"verification-failed"}));
        EXPECT_EQ(sink.m_states.back(), SlotState::Remove);
    }
    // Taken out, then another board in its place: that one is flashed.
    weak->Stop();
    EXPECT_EQ(weak->Device().Counters().erases, 1u);
    weak.reset();
    ASSERT_TRUE(sink.WaitFor([&] { return sink.m_states.back() == SlotState::Waiting; }));
    CSimServer good({}, {});
    ASSERT_TRUE(good.Bind("127.0.0.1", port, error)) << error;
    good.Start();
    run.join();
    EXPECT_EQ(sink.m_statuses, (std::vector<std::string>{"verification-failed", "ok"}));
    good.Stop();
    EXPECT_TRUE(good.Device().Flash() == ImageOf(hex.Path()));
}

#include "core/engine/loader_link.h"
#include "core/session/device_session.h"
#include "core/session/target_word.h"
#include "engine_fakes.h"
#include "link_fakes.h"
#include "loader_link_access.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

using namespace tarvel;

namespace {

// The link is opened to this endpoint and the fake socket's answers come from it, so they pass the
// link's check of the sender.
const Ipv4Endpoint DEVICE = Endpoint("127.0.0.1", 6234);

// One engine on a scripted socket and a test clock; loop turns run on the test's thread.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() : clock(1000), clockScope(clock), socket(clock, DEVICE), window(clock) {
        // The fake must be in place before OpenLink, since opening already creates the socket and
        // sets its time-out.
        link.UdpLink().SetSocketApi(&socket);
        link.OpenLink(LINK_UDP, 0, 0, 0, 0, 6234, DEVICE.address, nullptr);
        EXPECT_TRUE(link.IsLinkOpen(LINK_UDP));
        // The thread may take a few turns before it is stopped and so move the clock. Tests
        // therefore measure from a tick they read themselves, not from 1000.
        link.StartWorker(&window);
        link.StopWorker(); // keep the window; the turns below run by hand
    }

    // One worker loop turn.
    void Turn() {
        Access::Turn(link);
        ClockSleep(1);
    }
    // Runs turns until the clock has moved ms further, or until a notice arrives.
    void RunFor(uint32_t ms, bool untilNotice = false) {
        // The sum may wrap past zero, which the signed difference in the loop allows for. From
        // 0xFFFFFED3, 2000 ms further is tick 1699; a plain less-than would end the loop before
        // the first turn.
        uint32_t end = clock.TickCount() + ms;
        // Notices pile up over a test, so only one that arrives during this call ends it early.
        size_t before = window.Notices().size();
        while (static_cast<int32_t>(clock.TickCount() - end) < 0) {
            Turn();
            if (untilNotice && window.Notices().size() > before)
                return;
        }
    }
    // A base record and 24 data records of 16 bytes.
    void LoadTwentyFiveRecords() {
        // An extended linear address record that sets the upper address half to 0x1D00. Its
        // checksum makes the bytes sum to zero: 02 + 04 + 1D is 0x23, and 0x23 + 0xDD is 0x100.
        std::string text = ":020000041D00DD\n";
        int v = 0;
        // Offsets run from 0x0000 to 0x0170 without a gap, and v is shared by the records, so the
        // data counts on from one to the next.
        for (int k = 0; k < 24; ++k)
            text += DataRecord(static_cast<uint16_t>(16 * k), 16, [&] { return v++; }) + "\n";
        // Held by the fixture, so the file outlives this helper and stays until the test ends or
        // another load replaces it.
        file = std::make_unique<CTempFile>(text);
        ASSERT_TRUE(link.HexSource().LoadPath(file->Path()));
    }
    // Answers each transmission whose payload starts with requestCode; other frames stay
    // unanswered. The answer may echo a different code, which the dispatch test relies on.
    void AnswerEvery(uint8_t requestCode, std::vector<uint8_t> answer) {
        // Captures by value because the script runs long after this call returns. It runs inside
        // SendTo with the socket's mutex held: Answer takes no lock and works there, while
        // SentFrames or SetScript would lock the same mutex again.
        socket.SetScript([=](const std::vector<uint8_t>& payload, CScriptedSocket& s) {
            if (!payload.empty() && payload[0] == requestCode)
                s.Answer(answer);
        });
    }

    CTestClock clock;
    CClockScope clockScope;
    CScriptedSocket socket;
    CRecordingWindow window;
    std::unique_ptr<CTempFile> file;
    // Declared last so that it is destroyed first, while the socket, window and clock it was given
    // still exist.
    CLoaderLink link;
};

} // namespace

TEST_F(EngineTest, UnansweredEraseThreeTransmissionsThenOneNotice) {
    ASSERT_TRUE(link.SendCommand(CMD_ERASE, 3, 5000));
    uint32_t armed = clock.TickCount();
    // Long enough for a fourth transmission, due about 15 s after the first, to show up if the
    // engine made one.
    RunFor(20000);
    auto sent = socket.SentFrames();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_LE(sent[0].tick - armed, 11u); // the first service after arming
    for (int k = 1; k < 3; ++k) {
        uint32_t gap = sent[k].tick - sent[k - 1].tick;
        EXPECT_GT(gap, 5000u);
        EXPECT_LE(gap, 5000u + 11u); // one loop turn of resolution
    }
    auto notices = window.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, WM_LINK_NO_RESPONSE);
    EXPECT_EQ(notices[0].wParam, CMD_ERASE);
    EXPECT_EQ(notices[0].lParam, 0);
    // About two loop turns after the third transmission, not another interval.
    EXPECT_LE(notices[0].tick - sent[2].tick, 2u * 11u);
}

TEST_F(EngineTest, AnswerStopsRetransmission) {
    AnswerEvery(CMD_GET_VERSION, {CMD_GET_VERSION, 0x01, 0x02});
    ASSERT_TRUE(link.SendCommand(CMD_GET_VERSION, 30, 200));
    // At one transmission every 201 to 211 ms, this leaves room for over ten more if the answer
    // did not end the request.
    RunFor(3000);
    EXPECT_EQ(socket.SentFrames().size(), 1u);
    auto notices = window.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, WM_LINK_RESPONSE);
    EXPECT_EQ(notices[0].wParam, CMD_GET_VERSION);
    // Index 0 is the first byte after the echoed code, so the answer's 0x01 and 0x02 come back as
    // bytes 0 and 1.
    EXPECT_EQ(ResponseByte(notices[0].lParam, 0), 0x01);
    EXPECT_EQ(ResponseByte(notices[0].lParam, 1), 0x02);
}

// The first request is answered and the second is not; neither outcome reaches the window.
TEST_F(EngineTest, RunApplicationIsSentOnceWithNoNotice) {
    AnswerEvery(CMD_RUN_APP, {CMD_RUN_APP});
    ASSERT_TRUE(link.SendCommand(CMD_RUN_APP, 3, 5000));
    RunFor(2000);
    EXPECT_EQ(socket.SentFrames().size(), 1u);
    EXPECT_TRUE(window.Notices().empty());
    // An empty script makes SendTo only record the frame, so the next request gets no answer.
    socket.SetScript(nullptr);
    ASSERT_TRUE(link.SendCommand(CMD_RUN_APP, 1, 10));
    RunFor(2000);
    EXPECT_EQ(socket.SentFrames().size(), 2u);
    EXPECT_TRUE(window.Notices().empty());
}

// The device answers an erase with some other code. A notice carries the echoed code, not that of
// the request, and codes without a notice still end the request after one transmission.
TEST_F(EngineTest, DispatchGoesByTheEchoedCode) {
    struct Case {
        uint8_t echoed;
        bool notice;
    } cases[] = {{CMD_VERIFY, true}, {0, false}, {CMD_RUN_APP, false}, {0x7F, false}};
    for (const auto& c : cases) {
        AnswerEvery(CMD_ERASE, {c.echoed, 0x3C, 0x5A});
        size_t sentBefore = socket.SentFrames().size();
        size_t noticesBefore = window.Notices().size();
        ASSERT_TRUE(link.SendCommand(CMD_ERASE, 3, 5000));
        // Outlasts three intervals of 5000 ms, so a retransmission after the answer would be
        // counted.
        RunFor(16000);
        // The cast prints the code as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(socket.SentFrames().size(), sentBefore + 1) << int(c.echoed);
        auto notices = window.Notices();
        ASSERT_EQ(notices.size(), noticesBefore + (c.notice ? 1 : 0)) << int(c.echoed);
        if (c.notice) {
            EXPECT_EQ(notices.back().message, WM_LINK_RESPONSE);
            EXPECT_EQ(notices.back().wParam, c.echoed);
        }
        EXPECT_FALSE(link.IsRequestPending());
    }
}

// The 25 records go out as batches of 11, 11 and 3. Each answer releases the next batch, and only
// the last one brings a notice.
TEST_F(EngineTest, ProgrammingRunFeedsBatchesAndReportsCompletion) {
    LoadTwentyFiveRecords();

    std::vector<size_t> recordsPerFrame;
    std::vector<int32_t> positions;
    // The script refers to locals of this test, so no turn may run once the body has ended.
    socket.SetScript([&](const std::vector<uint8_t>& payload, CScriptedSocket& s) {
        recordsPerFrame.push_back(ProgramRecords(payload).size());
        s.Answer({CMD_PROGRAM});
    });
    ASSERT_TRUE(link.SendCommand(CMD_PROGRAM, 3, 500));
    // The turn limit ends the loop if the run never completes.
    for (int turn = 0; turn < 50 && window.Notices().empty(); ++turn) {
        Turn();
        // GetProgress may leave its arguments untouched, so they start at a value that the range
        // check below would reject.
        int32_t position = -1, range = -1;
        link.GetProgress(position, range);
        positions.push_back(position);
        EXPECT_EQ(range, 25);
    }
    EXPECT_EQ(recordsPerFrame, std::vector<size_t>({11, 11, 3}));
    auto notices = window.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, WM_LINK_RESPONSE);
    EXPECT_EQ(notices[0].wParam, CMD_PROGRAM);
    // The position may repeat while a batch is out but must not fall back when the next one
    // starts. While programming it counts records, hence 25 at the end.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.back(), 25);
}

// The second batch gets the three attempts and 500 ms interval given to SendCommand for the whole
// run. When they are used up the run ends with a single notice.
TEST_F(EngineTest, FailedBatchUsesTheRunsAttemptsAndInterval) {
    LoadTwentyFiveRecords();
    int frames = 0;
    socket.SetScript([&](const std::vector<uint8_t>&, CScriptedSocket& s) {
        if (++frames == 1)
            s.Answer({CMD_PROGRAM}); // only the first batch is answered
    });
    ASSERT_TRUE(link.SendCommand(CMD_PROGRAM, 3, 500));
    RunFor(5000);
    auto sent = socket.SentFrames();
    ASSERT_EQ(sent.size(), 4u); // batch 1 once, batch 2 three times
    // A retransmission repeats the batch byte for byte; it does not move on to later records.
    EXPECT_EQ(sent[1].bytes, sent[3].bytes);
    EXPECT_GT(sent[2].tick - sent[1].tick, 500u);
    EXPECT_LE(sent[2].tick - sent[1].tick, 511u);
    auto notices = window.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, WM_LINK_NO_RESPONSE);
    EXPECT_EQ(notices[0].wParam, CMD_PROGRAM);
}

// For a request other than programming, the position is the number of transmissions so far and the
// range is the number of attempts allowed.
TEST_F(EngineTest, ProgressCountsTransmissions) {
    ASSERT_TRUE(link.SendCommand(CMD_GET_VERSION, 30, 200));
    while (socket.SentFrames().size() < 4)
        Turn();
    int32_t position = 0, range = 0;
    link.GetProgress(position, range);
    EXPECT_EQ(position, 4);
    EXPECT_EQ(range, 30);
}

// The two odd starting values would show a write to either argument, even one of zero.
TEST_F(EngineTest, ProgressBeforeAnyRequestWritesNothing) {
    int32_t position = -5, range = -7;
    link.GetProgress(position, range);
    EXPECT_EQ(position, -5);
    EXPECT_EQ(range, -7);
}

// SendCommand still returns true, yet neither a frame nor a notice follows, so a caller must not
// wait for an outcome after asking for zero attempts.
TEST_F(EngineTest, ZeroAttemptsBuildsButSendsNothing) {
    ASSERT_TRUE(link.SendCommand(CMD_ERASE, 0, 5000));
    RunFor(20000);
    EXPECT_TRUE(socket.SentFrames().empty());
    EXPECT_TRUE(window.Notices().empty());
}

TEST_F(EngineTest, RetransmissionAcrossTheTickWrap) {
    // The first two transmissions fall before the wrap, about 290 and 85 ms ahead of it, and the
    // third after it. The interval check must therefore use unsigned differences, as the gaps
    // below do.
    clock.Advance(0xFFFFFFFFu - clock.TickCount() - 300); // 300 ms before the wrap
    ASSERT_TRUE(link.SendCommand(CMD_ERASE, 3, 200));
    RunFor(2000);
    auto sent = socket.SentFrames();
    ASSERT_EQ(sent.size(), 3u);
    for (int k = 1; k < 3; ++k)
        EXPECT_GT(static_cast<uint32_t>(sent[k].tick - sent[k - 1].tick), 200u);
    ASSERT_EQ(window.Notices().size(), 1u);
}

TEST_F(EngineTest, LateAnswerCancelsThePendingNoResponse) {
    // With a single attempt the engine gives up on the turn after sending, without waiting out the
    // 100 ms. The notice is posted a turn later still, which leaves a gap for an answer to arrive
    // in.
    ASSERT_TRUE(link.SendCommand(CMD_ERASE, 1, 100));
    Turn(); // sends
    Turn(); // gives up: the notice is pending
    EXPECT_TRUE(Access::NoResponse(link));
    socket.Answer({CMD_ERASE});
    RunFor(1000);
    auto notices = window.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, WM_LINK_RESPONSE);
}

// A turn reads before it sends, so an answer already queued ends the armed erase before its first
// transmission. The notice names the code that was echoed, not the erase.
TEST_F(EngineTest, AnswerDropsAnArmedRequestUnsent) {
    ASSERT_TRUE(link.SendCommand(CMD_ERASE, 3, 5000));
    socket.Answer({CMD_GET_VERSION, 1, 2});
    RunFor(16000);
    EXPECT_TRUE(socket.SentFrames().empty());
    ASSERT_EQ(window.Notices().size(), 1u);
    EXPECT_EQ(window.Notices()[0].wParam, CMD_GET_VERSION);
}

// StartWorker discards a request that is still waiting for its answer. It is neither sent again
// nor reported, so whoever armed it hears nothing more.
TEST_F(EngineTest, NewWorkerStartsFromACleanTransaction) {
    ASSERT_TRUE(link.SendCommand(CMD_ERASE, 3, 5000));
    Turn(); // out and waiting
    EXPECT_EQ(Access::State(link), TX_WAITING);
    link.StartWorker(&window);
    link.StopWorker();
    EXPECT_EQ(Access::State(link), TX_READY);
    EXPECT_FALSE(link.IsRequestPending());
    RunFor(20000);
    EXPECT_EQ(socket.SentFrames().size(), 1u);
    EXPECT_TRUE(window.Notices().empty());
}

TEST(EngineLinks, OpenCloseAndSelection) {
    CTestClock clock;
    CScriptedSocket socket(clock, DEVICE);
    CFakeHidApi noDevices;
    CFakeDeviceMonitor monitor;
    CLoaderLink link;
    link.UdpLink().SetSocketApi(&socket);
    // A missing port and an empty device list make both opens below fail the same way on any
    // machine.
    link.SerialLink().SetDevicePath(NO_SUCH_SERIAL_PORT);
    link.HidLink().SetBackend(&noDevices, &monitor);
    EXPECT_FALSE(link.IsLinkOpen(LINK_UDP));
    link.OpenLink(LINK_UDP, 0, 0, 0, 0, 6234, Ipv4("127.0.0.1"), nullptr);
    EXPECT_TRUE(link.IsLinkOpen(LINK_UDP));
    // This time-out is the 10 ms in the 11 ms turn that the timing tests allow for.
    EXPECT_EQ(socket.timeoutMs, 10u);
    link.CloseLink(); // whichever link is open
    EXPECT_FALSE(link.IsLinkOpen(LINK_UDP));
    EXPECT_EQ(socket.closed, 1);
    // Closing with no link open is harmless: the handle is not closed a second time.
    link.CloseLink();
    EXPECT_EQ(socket.closed, 1);

    // A failed open still makes the serial link the active one, which is how Transport() can give
    // its error report.
    link.OpenLink(LINK_SERIAL, 0, 4, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(Access::ActiveLinkType(link), LINK_SERIAL);
    EXPECT_FALSE(link.IsLinkOpen(LINK_SERIAL));
    EXPECT_EQ(link.Transport()->OpenError().shown, "Not able to open com port!");

    link.OpenLink(LINK_USB, 0, 0, 0x4D8, 0x3C, 0, 0, nullptr);
    EXPECT_FALSE(link.IsLinkOpen(LINK_USB));
    EXPECT_EQ(link.Transport()->OpenError().shown,
              "USB Device with VID= 0x4D8 and PID= 0x3C is not found");

    for (LinkType type : {LINK_UDP, LINK_SERIAL, LINK_USB})
        EXPECT_FALSE(link.IsLinkDevicePath(type, "/dev/hidraw0"));
}

TEST(EngineLinks, DefaultAddressReachesTheSocketUnchanged) {
    // Checked through the scripted socket: nothing is sent anywhere.
    CTestClock clock;
    CScriptedSocket socket(clock, DEVICE);
    CLoaderLink link;
    link.UdpLink().SetSocketApi(&socket);
    uint32_t networkOrder = Ipv4FromOctets(192, 168, 1, 11);
    // The port argument is 71770, which does not fit in 16 bits; the low 16 bits give 6234.
    link.OpenLink(LINK_UDP, 3, 2, 1, 1, 0x10000 + 6234, networkOrder, nullptr);
    const Ipv4Endpoint& peer = link.UdpLink().Peer();
    uint8_t address[4];
    Ipv4Octets(peer.address, address);
    EXPECT_EQ(peer.port, 6234); // the port's low 16 bits
    // Compares octets in dotted order, so the check does not depend on the byte order of the
    // machine.
    EXPECT_EQ(Bytes(address, address + 4), Bytes({0xC0, 0xA8, 0x01, 0x0B}));
    uint8_t frame[] = {0x01, 0x02, 0x42, 0x20, 0x04};
    // WriteLink passes the bytes on as they are; it adds no framing of its own.
    link.WriteLink(frame, sizeof frame);
    auto sent = socket.SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, (Ipv4Endpoint{networkOrder, 6234}));
    EXPECT_EQ(sent[0].bytes, Bytes(frame, frame + 5));
}

// Covers both steps of opening that can fail. No handle exists after the first failure, so the
// single close belongs to the second, where the socket had already been created. Each failure
// replaces the earlier report, caption included.
TEST(UdpLink, OpenFailuresKeepTheirReports) {
    CTestClock clock;
    CScriptedSocket socket(clock, DEVICE);
    CUdpLink link;
    link.SetSocketApi(&socket);
    socket.failSocket = true;
    EXPECT_EQ(link.Open(6234, DEVICE.address), 0);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.OpenError().shown, "Socket creation failed!");
    EXPECT_EQ(link.OpenError().shownCaption, "Socket Error");
    EXPECT_TRUE(link.OpenError().shownAsError);
    socket.failSocket = false;
    socket.failTimeout = true;
    EXPECT_EQ(link.Open(6234, DEVICE.address), 0);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(socket.closed, 1);
    EXPECT_EQ(link.OpenError().shown, "Failed to set the receive time out!");
    EXPECT_EQ(link.OpenError().shownCaption, "");
    EXPECT_TRUE(link.OpenError().shownAsError);
}

TEST(UdpLink, ReadDeliversOnlyWholeDatagramsFromThePeer) {
    CTestClock clock;
    CScriptedSocket socket(clock, DEVICE);
    CUdpLink link;
    link.SetSocketApi(&socket);
    ASSERT_EQ(link.Open(6234, DEVICE.address), 1);
    uint8_t buffer[245];
    // A fill value that none of the datagrams use, so bytes the link did not write can be told
    // apart.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0); // nothing within the time-out

    socket.Deliver(Bytes(20, 0x11), DEVICE);
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 20);
    EXPECT_EQ(buffer[19], 0x11);
    EXPECT_EQ(buffer[20], 0xEE); // the rest of the buffer is left as it was

    // The fake copies 245 bytes but returns the full length of 246, which is how the link can tell
    // that the datagram did not fit.
    socket.Deliver(Bytes(246, 0x22), DEVICE);
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0); // larger than the buffer
    socket.Deliver(Bytes(20, 0x33), Endpoint("127.0.0.2", 6234));
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0); // another address
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0); // neither is delivered later
    // Discarded datagrams do not hold back the device's answer queued behind them.
    for (int k = 0; k < 50; ++k)
        socket.Deliver(Bytes(20, 0x55), Endpoint("127.0.0.2", 6234));
    // A single Read has to step over all 50 strangers to reach this one.
    socket.Deliver(Bytes(7, 0x66), DEVICE);
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 7);
    EXPECT_EQ(buffer[0], 0x66);
    // Only the sender's address is compared, so port 6235 is accepted although the link was opened
    // to 6234.
    socket.Deliver(Bytes(20, 0x44), Endpoint("127.0.0.1", 6235));
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 20); // the device may answer from another port
}

// The worker runs on its own thread while test time still moves only with its sleeps and reads, so
// the 200 ms intervals pass quickly. WaitFor is limited in real time instead.
TEST(EngineWorker, RealThreadConnectsAndStops) {
    CTestClock clock;
    CClockScope scope(clock);
    CScriptedSocket socket(clock, DEVICE);
    CRecordingWindow first(clock), second(clock);
    CLoaderLink link;
    link.UdpLink().SetSocketApi(&socket);
    // Changed by the script on the worker thread, and read here only after StopWorker.
    int versionRequests = 0;
    socket.SetScript([&](const std::vector<uint8_t>& payload, CScriptedSocket& s) {
        // Leaves the first two requests unanswered, so the notice also shows that retransmission
        // works on the real thread.
        if (payload.size() == 1 && payload[0] == CMD_GET_VERSION && ++versionRequests == 3)
            s.Answer({CMD_GET_VERSION, 0x81, 0x00});
    });
    link.OpenLink(LINK_UDP, 0, 0, 0, 0, 6234, DEVICE.address, nullptr);
    link.StopWorker(); // no worker yet: returns at once
    link.StartWorker(&first);
    EXPECT_TRUE(link.IsWorkerRunning());
    link.StartWorker(&second); // only the window changes
    ASSERT_TRUE(link.SendCommand(CMD_GET_VERSION, 30, 200));
    ASSERT_TRUE(second.WaitFor(1));
    link.StopWorker();
    EXPECT_FALSE(link.IsWorkerRunning());
    EXPECT_TRUE(first.Notices().empty());
    auto notices = second.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(ResponseByte(notices[0].lParam, 0), 0x81);
    EXPECT_EQ(versionRequests, 3);
}

TEST_F(EngineTest, ResentFrameThatMovesTheBaseIsCounted) {
    // Frame 1: base record, 9 data records, then a new base record: resending it would lay
    // its data at the new base on the device. Frame 2 starts with its base record: safe.
    std::string text = ":020000041D00DD\n";
    int v = 0;
    // Offsets run from 0xFF00 to 0xFF80, near the top of the 64 KB that one base record covers.
    // The next base record, 0x1D01, opens the following 64 KB.
    for (int k = 0; k < 9; ++k)
        text += DataRecord(static_cast<uint16_t>(0xFF00 + 16 * k), 16, [&] { return v++; }) + "\n";
    text += ":020000041D01DC\n";
    for (int k = 0; k < 5; ++k)
        text += DataRecord(static_cast<uint16_t>(16 * k), 16, [&] { return v++; }) + "\n";
    CTempFile file(text);
    ASSERT_TRUE(link.HexSource().LoadPath(file.Path()));
    int frames = 0;
    socket.SetScript([&](const std::vector<uint8_t>&, CScriptedSocket& s) {
        ++frames;
        if (frames == 2 || frames == 4)
            s.Answer({CMD_PROGRAM}); // the first transmission of each frame goes unanswered
    });
    ASSERT_TRUE(link.SendCommand(CMD_PROGRAM, 3, 500));
    // Returns at the notice that ends the run, by which time both frames have been sent twice.
    RunFor(3000, true);
    ASSERT_EQ(window.Notices().size(), 1u);
    EXPECT_EQ(window.Notices()[0].wParam, CMD_PROGRAM);
    EXPECT_EQ(frames, 4);
    // Both frames were resent, but only one of those resends counts.
    EXPECT_EQ(link.BaseShiftingResends(), 1u);
    // A new run starts the count again.
    socket.SetScript(
        [](const std::vector<uint8_t>&, CScriptedSocket& s) { s.Answer({CMD_PROGRAM}); });
    // Arming alone clears the count; no turn runs before the check.
    ASSERT_TRUE(link.SendCommand(CMD_PROGRAM, 3, 500));
    EXPECT_EQ(link.BaseShiftingResends(), 0u);
}

// The state changes as soon as SendCommand arms the run, before anything is sent, and ends when
// the attempts run out as well as on completion.
TEST_F(EngineTest, ProgrammingLastsWhileABatchIsArmedOrOut) {
    LoadTwentyFiveRecords();
    EXPECT_FALSE(link.IsProgramming());
    ASSERT_TRUE(link.SendCommand(CMD_PROGRAM, 3, 500));
    EXPECT_TRUE(link.IsProgramming()); // a window refuses a new file meanwhile
    RunFor(3000);                      // unanswered: the run ends
    EXPECT_FALSE(link.IsProgramming());
}

TEST_F(EngineTest, EveryAnsweredCommandHasItsNoResponseNotice) {
    LoadTwentyFiveRecords(); // the verify request needs a file
    struct Case {
        uint8_t cmd;
        uint16_t attempts, intervalMs;
    } cases[] = {{CMD_GET_VERSION, 30, 200},
                 {CMD_ERASE, 3, 5000},
                 {CMD_PROGRAM, 3, 5000},
                 {CMD_VERIFY, 3, 5000}};
    // Frames and notices add up over the cases, so each one is checked against the counts taken
    // before it.
    for (const auto& c : cases) {
        size_t sentBefore = socket.SentFrames().size();
        size_t noticesBefore = window.Notices().size();
        ASSERT_TRUE(link.SendCommand(c.cmd, c.attempts, c.intervalMs));
        // The extra second covers transmissions that go out up to 11 ms late. With 30 attempts at
        // 200 ms the last leaves within about 6130 ms, and the window is 7000. Widening first
        // keeps the product out of signed int.
        RunFor(uint32_t{c.attempts} * c.intervalMs + 1000);
        EXPECT_EQ(socket.SentFrames().size(), sentBefore + c.attempts) << int(c.cmd);
        auto notices = window.Notices();
        ASSERT_EQ(notices.size(), noticesBefore + 1) << int(c.cmd);
        EXPECT_EQ(notices.back().message, WM_LINK_NO_RESPONSE);
        EXPECT_EQ(notices.back().wParam, c.cmd);
    }
}

namespace {

// A transport whose reads the test holds: a read waits while held, and the reads are counted.
class CHeldTransport final : public CTransport {
public:
    bool Open(CDeviceListener*) override { return true; }
    bool IsOpen() const override { return true; }
    void Close() override {}
    long Write(const uint8_t*, uint16_t length) override { return length; }
    uint16_t Read(uint8_t*, uint16_t) override {
        std::unique_lock lock(m_mutex);
        ++m_reads;
        m_inRead = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        m_inRead = false;
        return 0;
    }
    std::string Describe() const override { return "held"; }
    const LinkOpenError& OpenError() const override { return m_none; }

    // Waits until the worker is inside a held read; its count of reads then.
    int WaitInRead() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_inRead; });
        return m_reads;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    int Reads() {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = true, m_inRead = false;
    int m_reads = 0;
    LinkOpenError m_none;
};

} // namespace

// A worker the system will not start fails the start at once with the system's reason, and a
// device session's open with it, rather than leaving a request no thread will send. Stopping
// a worker waits for the turn under way (its read, however long the link lets it take) and
// starts no other.
TEST(EngineWorker, AStartThatFailsSaysWhyAndAStopEndsTheTurnUnderWay) {
    CLoaderLink refused;
    Access::StartThreadsWith(refused, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    std::string why;
    EXPECT_FALSE(refused.StartWorker(nullptr, &why));
    EXPECT_EQ(why, std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_FALSE(refused.IsWorkerRunning());
    CSessionEvents quiet;
    CDeviceSession session(quiet);
    Access::StartThreadsWith(session.Link(), [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    DeviceTarget target;
    std::string parseError, hint;
    ASSERT_TRUE(ParseTargetWord("udp:127.0.0.1:9", target, parseError)) << parseError;
    EXPECT_FALSE(session.Open(target, why, hint));
    EXPECT_EQ(why, "the link's worker thread did not start: " +
                       std::make_error_code(std::errc::resource_unavailable_try_again).message());
    EXPECT_FALSE(session.IsOpen());

    CRecordingWindow window(SystemClock());
    CLoaderLink link;
    auto owned = std::make_unique<CHeldTransport>();
    CHeldTransport& held = *owned;
    Access::UseTransport(link, std::move(owned));
    ASSERT_TRUE(link.StartWorker(&window));
    const int reads = held.WaitInRead();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        link.StopWorker();
        stopped = true;
    });
    while (!Access::StopRequested(link))
        std::this_thread::yield();
    EXPECT_FALSE(stopped); // the worker is inside its read: the stop waits for it
    held.Release();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(link.IsWorkerRunning());
    EXPECT_EQ(held.Reads(), reads); // no turn after the stop was asked
}

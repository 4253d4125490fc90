/*
 * Checks the request frames a loader link builds and how a programming run advances through a
 * file. SendCommand builds a frame and arms its attempts and interval. The tests then read those
 * through Access without any port or device. ProgramRun loads a temporary file and feeds a program
 * answer after each frame, so the link's continuation builds the next batch until no attempts are
 * left. The tests cover framing, refused commands, batch sizes, skipped lines and long records.
 */
#include "core/engine/loader_link.h"
#include "frame_helpers.h"
#include "loader_link_access.h"
#include "test_files.h"

#include <gtest/gtest.h>

using namespace tarvel;

namespace {

// Gives an extended address record for 0x1D000000, then data records at offsets 0, dataBytes, 2 *
// dataBytes and so on. The address record counts too: RecordFile(24, 16) holds 25 records, and
// RecordFile(0, 16) holds one. No end record is written, so a run over this text ends with the
// text itself.
std::string RecordFile(int records, int dataBytes) {
    std::string text = ":020000041D00DD\n";
    int value = 0;
    for (int k = 0; k < records; ++k)
        text +=
            DataRecord(static_cast<uint16_t>(k * dataBytes), dataBytes, [&] { return value++; }) +
            "\n";
    return text;
}

// An engine with a loaded file that runs a whole programming run by hand: each batch is
// "answered" by decoding a program answer and running the continuation.
struct ProgramRun {
    explicit ProgramRun(const std::string& content) : file(content) {
        EXPECT_TRUE(link.HexSource().LoadPath(file.Path()));
    }
    // The records of every frame of the run.
    std::vector<std::vector<Bytes>> Frames(uint16_t attempts = 3, uint16_t interval = 500) {
        std::vector<std::vector<Bytes>> frames;
        if (!link.SendCommand(CMD_PROGRAM, attempts, interval))
            return frames;
        // The bound turns a run that keeps arming frames into a finished test instead of a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            Bytes payload = FramePayload(Access::TxFrame(link));
            EXPECT_FALSE(payload.empty());
            EXPECT_LE(Access::TxLength(link), TX_FRAME_SIZE);
            frames.push_back(ProgramRecords(payload));
            // Answer runs the continuation, which replaces the frame with the next batch. The
            // records therefore have to be taken out before this call.
            Access::Answer(link, AnswerFrame({CMD_PROGRAM}));
            if (Access::AttemptsLeft(link) == 0)
                break;
            // The continuation has armed another batch, which must carry the attempts and interval
            // the caller gave for the first.
            EXPECT_EQ(Access::Attempts(link), attempts);
            EXPECT_EQ(Access::IntervalMs(link), interval);
        }
        return frames;
    }
    CTempFile file;
    CLoaderLink link;
};

} // namespace

TEST(SendCommand, SimpleRequestsAndCodes) {
    CLoaderLink link;
    EXPECT_TRUE(link.SendCommand(CMD_GET_VERSION, 30, 200));
    // 0x01 opens the frame and 0x04 closes it. The payload 0x01 is escaped by 0x10. Its CRC,
    // 0x1021, goes low byte first: 0x21 plain, then 0x10 escaped as 0x10 0x10.
    EXPECT_EQ(Access::TxFrame(link), Bytes({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
    EXPECT_EQ(Access::AttemptsLeft(link), 30);
    EXPECT_EQ(Access::IntervalMs(link), 200);

    EXPECT_TRUE(link.SendCommand(CMD_RUN_APP, 3, 5000));
    EXPECT_EQ(Access::TxFrame(link), Bytes({0x01, 0x05, 0xA5, 0x50, 0x04}));
    // The 3 attempts and 5000 ms asked for are replaced: this command goes out once, with an
    // interval of 10 ms.
    EXPECT_EQ(Access::Attempts(link), 1);
    EXPECT_EQ(Access::AttemptsLeft(link), 1);
    EXPECT_EQ(Access::IntervalMs(link), 10);

    for (uint8_t bad : {0, 6, 255}) {
        EXPECT_FALSE(link.SendCommand(bad, 3, 5000));
        EXPECT_EQ(Access::TxLength(link), 0);
        EXPECT_EQ(Access::CurrentCommand(link), bad);
        // The 1 is left over from CMD_RUN_APP above, so this check depends on that command coming
        // first.
        EXPECT_EQ(Access::AttemptsLeft(link), 1); // nothing new was armed
    }
}

TEST(SendCommand, ProgramAndVerifyWithoutFile) {
    CLoaderLink link;
    EXPECT_FALSE(link.SendCommand(CMD_PROGRAM, 3, 5000));
    EXPECT_FALSE(link.SendCommand(CMD_VERIFY, 3, 5000));
    EXPECT_EQ(Access::AttemptsLeft(link), 0);
    EXPECT_EQ(Access::TxLength(link), 0);
    EXPECT_EQ(link.GetImageCrc(), 0);
}

TEST(SendCommand, VerifyCarriesRangeAndCrcLittleEndian) {
    ProgramRun run(Lines({":020000041D00DD", ":10000000000102030405060708090A0B0C0D0E0F78",
                          ":10001000101112131415161718191A1B1C1D1E1F68", ":00000001FF"}));
    ASSERT_TRUE(run.link.SendCommand(CMD_VERIFY, 3, 5000));
    // The fields are command 4, start 0x9D000000, length 0x20 for the two 16-byte records, and CRC
    // 0xD2FF, each low byte first. The file's 0x1D000000 appears with bit 31 set.
    EXPECT_EQ(FramePayload(Access::TxFrame(run.link)),
              Bytes({0x04, 0x00, 0x00, 0x00, 0x9D, 0x20, 0x00, 0x00, 0x00, 0xFF, 0xD2}));
    EXPECT_EQ(run.link.GetImageCrc(), 0xD2FF);
}

TEST(SendCommand, ProgramBatchesOfElevenElevenThree) {
    // 25 records: the extended address record and 24 data records.
    ProgramRun run(RecordFile(24, 16));
    auto frames = run.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 11u);
    EXPECT_EQ(frames[1].size(), 11u);
    EXPECT_EQ(frames[2].size(), 3u);
    int32_t position = 0, range = 0;
    run.link.GetProgress(position, range);
    EXPECT_EQ(position, 25);
    EXPECT_EQ(range, 25);
}

TEST(SendCommand, ProgramRestartsAtTheTopFromOutside) {
    ProgramRun run(RecordFile(24, 16));
    ASSERT_TRUE(run.link.SendCommand(CMD_PROGRAM, 3, 5000));
    // No answer came in between, so a run that went on from its old position would start with the
    // twelfth record here.
    ASSERT_TRUE(run.link.SendCommand(CMD_PROGRAM, 3, 5000));
    auto records = ProgramRecords(FramePayload(Access::TxFrame(run.link)));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], Bytes({0x02, 0x00, 0x00, 0x04, 0x1D, 0x00, 0xDD}));
}

TEST(SendCommand, NonRecordLinesNeverEndOrShortenARun) {
    // Blank and comment lines inside a batch and where a batch would start: every record goes
    // out, 11 to a frame, and only the end of the file ends the run.
    struct Case {
        const char* name;
        std::string text;
        // Address records included: 6 + 1, 11 + 4 and 22 + 11.
        size_t records;
    } cases[] = {
        {"blank inside the first batch", RecordFile(5, 16) + "\n" + RecordFile(0, 16), 7},
        {"blank where the second batch starts", RecordFile(10, 16) + "\n" + RecordFile(3, 16), 15},
        {"comments and blanks everywhere",
         "# fw 1.0\n\n" + RecordFile(21, 16) + "\n\n; end of part\n" + RecordFile(10, 16) + "\n",
         33},
    };
    for (const auto& c : cases) {
        ProgramRun run(c.text);
        size_t sent = 0;
        auto frames = run.Frames();
        for (size_t k = 0; k < frames.size(); ++k) {
            sent += frames[k].size();
            if (k + 1 < frames.size()) {
                EXPECT_EQ(frames[k].size(), 11u) << c.name;
            }
        }
        EXPECT_EQ(sent, c.records) << c.name;
    }
}

TEST(SendCommand, LongRecordsCloseFramesEarlyAndLoseNothing) {
    struct Case {
        int dataBytes;
        // A record takes 5 bytes besides its data. Eleven records of 45 bytes (495) fit in a
        // frame, but eleven of 46 (506) do not, so 41 data bytes give 10.
        size_t perFrame;
    } cases[] = {{40, 11}, {41, 10}, {100, 4}, {200, 2}, {255, 1}};
    for (const auto& c : cases) {
        ProgramRun run(RecordFile(30, c.dataBytes));
        auto frames = run.Frames();
        std::vector<Bytes> sent;
        for (const auto& frame : frames) {
            EXPECT_LE(frame.size(), 11u);
            sent.insert(sent.end(), frame.begin(), frame.end());
        }
        ASSERT_EQ(sent.size(), 31u) << c.dataBytes;
        for (size_t k = 1; k < sent.size(); ++k) {
            EXPECT_EQ(sent[k].size(), 5u + c.dataBytes);
            // Records go out whole and in file order: offsets rise by dataBytes.
            EXPECT_EQ(sent[k][1] * 256 + sent[k][2],
                      static_cast<int>((k - 1) * c.dataBytes) & 0xFFFF);
        }
        // The second frame is the first with data records alone, as frame 0 also holds the short
        // address record. It exists because 31 records at 11 to a frame need three.
        EXPECT_EQ(frames[1].size(), c.perFrame) << c.dataBytes;
    }
}

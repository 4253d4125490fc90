// The one flash sequence, driven by hand: which requests it sends, what it logs and how it ends,
// for the command line's values (rounds, a connect after a round without answer) and the
// window's (one round).

#include "core/session/flash_sequence.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarvel;

namespace {

// Records what the sequence sends and logs; a request can be made to fail to go out.
class CRecordingHost final : public CSequenceHost {
public:
    bool Send(const RequestValues& request) override {
        sent.push_back(request.cmd);
        intervals.push_back(request.intervalMs);
        return request.cmd != refuse;
    }
    void Log(const char* line) override { log.emplace_back(line); }
    void RoundEnded(int, int, RoundOutcome outcome) override {
        rounds.push_back(RoundOutcomeName(outcome));
    }
    void Ended() override { ++ended; }
    std::vector<uint8_t> sent;
    std::vector<uint16_t> intervals;
    std::vector<std::string> log;
    std::vector<std::string> rounds;
    uint8_t refuse = 0;
    int ended = 0;
};

// What the device does with each request in turn: answers (a verify answer with the image's CRC
// or another), stays silent.
enum class Reply { Answer, WrongCrc, Silence };

} // namespace

TEST(FlashSequence, RoundsAnswersAndSilences) {
    CTempFile file(":020000041D00DD\n:0400000001020304F2\n:00000001FF\n");
    CLoaderLink link;
    ASSERT_TRUE(link.HexSource().LoadPath(file.Path()));
    SequenceValues cli;
    cli.rounds = 3;
    cli.reconnect = true;
    SequenceValues window;
    window.reconnect = false;
    window.strayDataEndsProgram = false;
    const std::string E = TEXT_FLASH_ERASED, P = TEXT_PROGRAMMING_COMPLETED, OK = TEXT_VERIFY_OK,
                      BAD = TEXT_VERIFY_FAILED, NO = TEXT_NO_RESPONSE;
    struct Case {
        const char* name;
        SequenceValues values;
        SequenceStart start;
        std::vector<Reply> replies;
        std::vector<uint8_t> sent;
        std::vector<std::string> log;
        std::vector<std::string> rounds;
        StepOutcome outcome;
    } cases[] = {
        {"the chain verified",
         window,
         SequenceStart::Chain,
         {Reply::Answer, Reply::Answer, Reply::Answer},
         {CMD_ERASE, CMD_PROGRAM, CMD_VERIFY},
         {E, P, OK},
         {"verified"},
         StepOutcome::Done},
        {"one round: a wrong CRC ends it",
         window,
         SequenceStart::Chain,
         {Reply::Answer, Reply::Answer, Reply::WrongCrc},
         {CMD_ERASE, CMD_PROGRAM, CMD_VERIFY},
         {E, P, BAD},
         {"verification-failed"},
         StepOutcome::Mismatch},
        {"one round: silence ends it",
         window,
         SequenceStart::Chain,
         {Reply::Answer, Reply::Silence},
         {CMD_ERASE, CMD_PROGRAM},
         {E, NO},
         {"no-answer"},
         StepOutcome::NoResponse},
        {"rounds: a wrong CRC, then erased and flashed again",
         cli,
         SequenceStart::Chain,
         {Reply::Answer, Reply::Answer, Reply::WrongCrc, Reply::Answer, Reply::Answer,
          Reply::Answer},
         {CMD_ERASE, CMD_PROGRAM, CMD_VERIFY, CMD_ERASE, CMD_PROGRAM, CMD_VERIFY},
         {E, P, BAD, E, P, OK},
         {"verification-failed", "verified"},
         StepOutcome::Done},
        {"rounds: a silent device is asked whether it is there before the next round",
         cli,
         SequenceStart::Chain,
         {Reply::Silence, Reply::Answer, Reply::Answer, Reply::Answer, Reply::Answer},
         {CMD_ERASE, CMD_GET_VERSION, CMD_ERASE, CMD_PROGRAM, CMD_VERIFY},
         {NO, E, P, OK},
         {"no-answer", "verified"},
         StepOutcome::Done},
        {"rounds: a device gone for good ends at the connect",
         cli,
         SequenceStart::Chain,
         {Reply::Silence, Reply::Silence},
         {CMD_ERASE, CMD_GET_VERSION},
         {NO, NO},
         {"no-answer"},
         StepOutcome::NoResponse},
        {"every round fails",
         cli,
         SequenceStart::Chain,
         {Reply::Answer, Reply::Answer, Reply::WrongCrc, Reply::Answer, Reply::Answer,
          Reply::WrongCrc, Reply::Answer, Reply::Answer, Reply::WrongCrc},
         {CMD_ERASE, CMD_PROGRAM, CMD_VERIFY, CMD_ERASE, CMD_PROGRAM, CMD_VERIFY, CMD_ERASE,
          CMD_PROGRAM, CMD_VERIFY},
         {E, P, BAD, E, P, BAD, E, P, BAD},
         {"verification-failed", "verification-failed", "verification-failed"},
         StepOutcome::Mismatch},
        {"erase alone",
         cli,
         SequenceStart::Erase,
         {Reply::Answer},
         {CMD_ERASE},
         {E},
         {},
         StepOutcome::Done},
        {"verify alone, a wrong CRC",
         cli,
         SequenceStart::Verify,
         {Reply::WrongCrc},
         {CMD_VERIFY},
         {BAD},
         {},
         StepOutcome::Mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRecordingHost host;
        CFlashSequence sequence(host, link);
        ASSERT_TRUE(sequence.Start(c.values, c.start));
        for (Reply reply : c.replies) {
            ASSERT_TRUE(sequence.Running());
            uint8_t code = host.sent.back();
            uint16_t crc = link.GetImageCrc();
            if (reply == Reply::Silence)
                sequence.OnSilence(code);
            else if (code == CMD_VERIFY)
                sequence.OnAnswer(code, reply == Reply::Answer ? crc : crc ^ 0x5A5A);
            else
                sequence.OnAnswer(code, 0x0201);
        }
        EXPECT_FALSE(sequence.Running());
        EXPECT_EQ(host.sent, c.sent);
        EXPECT_EQ(host.log, c.log);
        EXPECT_EQ(host.rounds, c.rounds);
        EXPECT_EQ(host.ended, 1);
        EXPECT_EQ(sequence.Result().outcome, c.outcome);
        std::vector<std::string> named;
        for (RoundOutcome outcome : sequence.Result().rounds)
            named.push_back(RoundOutcomeName(outcome));
        EXPECT_EQ(named, c.rounds);
    }
}

// Here the failure comes from the host, not the device: the erase goes out, its answer makes the
// sequence send the program request, and Send returns false for it.
TEST(FlashSequence, ARequestThatCannotGoOutEndsItAtOnce) {
    CTempFile file(":020000041D00DD\n:0400000001020304F2\n:00000001FF\n");
    CLoaderLink link;
    ASSERT_TRUE(link.HexSource().LoadPath(file.Path()));
    CRecordingHost host;
    host.refuse = CMD_PROGRAM;
    CFlashSequence sequence(host, link);
    SequenceValues values;
    ASSERT_TRUE(sequence.Start(values, SequenceStart::Chain));
    // The refused send happens inside this call, so the sequence is already over when it returns.
    sequence.OnAnswer(CMD_ERASE, 0);
    EXPECT_FALSE(sequence.Running());
    EXPECT_EQ(sequence.Result().outcome, StepOutcome::NothingToSend);
    // A round broken off by a failed send is not reported as an outcome, unlike one that ends in
    // silence.
    EXPECT_TRUE(sequence.Result().rounds.empty());
    // The chain's program step goes with its own interval (500 ms), the erase with 5000 ms.
    EXPECT_EQ(host.intervals, (std::vector<uint16_t>{5000, 500}));
    // An answer that comes after the end is still what it says, and starts nothing.
    sequence.OnAnswer(CMD_ERASE, 0);
    // Still the erase and the refused program request; the late answer did not start the chain
    // again.
    EXPECT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.log, (std::vector<std::string>{TEXT_FLASH_ERASED, TEXT_FLASH_ERASED}));
    // The late answer must not report the end a second time.
    EXPECT_EQ(host.ended, 1);
}

#pragma once
// CFlashSequence: the one flash sequence of every front end. Rounds of erase, program and verify
// until one verifies without doubt (or one of the three alone), each step one request with its
// request values; before a round that follows one the device stopped answering in, a version
// request to see whether it is still there. It is driven by answers: Start sends the first
// request through its host, and each answer or silence of a request is handed to OnAnswer or
// OnSilence, which log what it means and send the next request or end the sequence. Answers are
// taken by their code, as the window takes its notices: an erase answer is "Flash Erased"
// whenever it comes, and the chain goes on from it.
//
// The command line and the library drive it from one blocking loop (CDeviceSession), the window
// from its notices; each gives its own request values and rounds.
//
// Thread safety: one thread at a time (its driver's). The sequence reads the engine's image CRC
// and programming state; it sends only through its host.

#include "core/engine/loader_link.h"
#include "core/engine/operations.h"
#include "core/session/board_phase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

// How an operation ended.
enum class StepOutcome {
    Done,          // answered (verify: see the match)
    NoResponse,    // the device did not answer
    NothingToSend, // no firmware, or it holds no record, or the request could not go out
    Cancelled,     // Cancel, or the session's stop flag
    Mismatch,      // verify: the device's CRC is not the image's
    StrayData,     // program: resent frames may have laid data outside the verified range
};

// The result of a flash sequence.
struct FlashOutcome {
    StepOutcome outcome = StepOutcome::NoResponse; // Done: a round verified
    std::vector<RoundOutcome> rounds;              // each round's outcome, in order
    bool ran = false;                              // the application was started
};

// Where a sequence starts: the whole chain, or one of its steps alone.
enum class SequenceStart { Chain, Erase, Program, Verify };

// The request values and the rounds of a sequence.
struct SequenceValues {
    RequestValues erase = REQUEST_ERASE;
    RequestValues program = REQUEST_CHAIN_PROGRAM; // the chain's; REQUEST_PROGRAM alone
    RequestValues verify = REQUEST_VERIFY;
    int rounds = 1;         // the chain's rounds at most
    bool reconnect = false; // a version request before a round after a round without answer
    // A programming run whose resent frames may have laid data outside the verified range:
    // true, the round ends there ("Resent program data ...", then "Verification failed" in a
    // chain) without asking the device; false, verification is asked all the same and a match
    // then counts as failed.
    bool strayDataEndsProgram = true;
};

// What a sequence asks of its driver and tells it, on the driver's thread.
class CSequenceHost {
public:
    virtual ~CSequenceHost() = default;
    // Sends request; false when nothing could go out (no record, no link).
    virtual bool Send(const RequestValues& request) = 0;
    // One of the system's log lines.
    virtual void Log(const char* line) = 0;
    // Connecting, erasing, programming or verifying, with the chain's round (0 alone).
    virtual void Phase(BoardPhase phase, int round) {
        (void)phase;
        (void)round;
    }
    // A programming run was answered whole (before "Programming completed").
    virtual void Programmed() {}
    // A round of the chain ended, and how.
    virtual void RoundEnded(int round, int rounds, RoundOutcome outcome) {
        (void)round;
        (void)rounds;
        (void)outcome;
    }
    // The sequence ended (Result() tells how).
    virtual void Ended() {}
};

class CFlashSequence {
public:
    CFlashSequence(CSequenceHost& host, CLoaderLink& link) : m_host(host), m_link(link) {}
    CFlashSequence(const CFlashSequence&) = delete;
    CFlashSequence& operator=(const CFlashSequence&) = delete;

    // Begins a sequence (an unfinished one is dropped) and sends its first request. False when
    // that could not go out: the sequence has ended then with NothingToSend.
    bool Start(const SequenceValues& values, SequenceStart start);
    // An answer with the code echoed and its data bytes (see ResponseByte).
    void OnAnswer(uint8_t code, intptr_t data);
    // The request of code went unanswered: "No Response from the device. Operation failed".
    void OnSilence(uint8_t code);
    // The request could not be built or sent: the sequence ends with NothingToSend.
    void OnNotSent();
    // The sequence ends, Cancelled, with nothing logged.
    void Cancel();

    bool Running() const { return m_running; }
    // The whole chain, not one step alone.
    bool IsChain() const { return m_chain; }
    const FlashOutcome& Result() const { return m_result; }
    // The CRC the device answered to the last verification.
    uint16_t DeviceCrc() const { return m_deviceCrc; }
    // The chain's round under way (1, 2, ...); 0 outside the chain.
    int Round() const { return m_round; }

private:
    enum class Step { None, Connect, Erase, Program, Verify };

    // Sends the step's request after telling its phase; ends with NothingToSend when it could
    // not go out.
    bool Send(Step step);
    // A round ended with outcome: the next round, or the end.
    void EndRound(StepOutcome step, RoundOutcome outcome);
    void End(StepOutcome outcome);

    CSequenceHost& m_host;
    CLoaderLink& m_link;
    SequenceValues m_values;
    FlashOutcome m_result;
    Step m_step = Step::None;
    bool m_running = false;
    bool m_chain = false;
    int m_round = 0;
    uint16_t m_deviceCrc = 0;
};

} // namespace tarvel

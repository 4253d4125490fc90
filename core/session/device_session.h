#pragma once
// CDeviceSession: one device behind one engine, and the sequence every front end but the
// window runs on it, written once: this host's lock on the device, its link opened, its trace,
// then connect, version, erase, program, verify, run, and the flash sequence (rounds of erase,
// program and verify until one verifies without doubt, then the application started if asked). Each
// operation blocks until the device answered, gave up, or Cancel was called; what happens goes
// to CSessionEvents on the calling thread.
//
// Thread safety: one thread at a time calls the operations; Cancel may be called from any
// thread. Two sessions share nothing but the read-only firmware they may both use.

#include "core/engine/loader_link.h"
#include "core/engine/request_waiter.h"
#include "core/image/firmware.h"
#include "core/session/flash_sequence.h"
#include "core/session/hints.h"
#include "core/session/target_lock.h"
#include "core/session/target_word.h"
#include "core/session/trace_writer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvel {

// Flash: rounds of erase, program and verify, by default and at most.
constexpr int DEFAULT_FLASH_ROUNDS = 3;
constexpr int MAX_FLASH_ROUNDS = 20;

// What a session tells as it goes, on the thread that runs the operation.
class CSessionEvents {
public:
    virtual ~CSessionEvents() = default;
    // One of the system's log lines.
    virtual void Log(const char* line) { (void)line; }
    // What the session does now; round: the flash round the phase belongs to (1, 2, ...), 0
    // outside rounds.
    virtual void Phase(BoardPhase phase, int round) {
        (void)phase;
        (void)round;
    }
    // Programming: records sent within the file's line count.
    virtual void Progress(int32_t done, int32_t total) {
        (void)done;
        (void)total;
    }
    // A flash round ended, and how.
    virtual void RoundEnded(int round, int rounds, RoundOutcome outcome) {
        (void)round;
        (void)rounds;
        (void)outcome;
    }
};

class CDeviceSession final : private CSequenceHost {
public:
    // stop: a flag that cancels as Cancel does (a signal handler may set it); nullptr for none.
    explicit CDeviceSession(CSessionEvents& events, const std::atomic<bool>* stop = nullptr);
    CDeviceSession(const CDeviceSession&) = delete;
    CDeviceSession& operator=(const CDeviceSession&) = delete;
    ~CDeviceSession();

    // Takes this host's lock on the target's device (one flasher per device, whoever runs it),
    // held until Unlock or the end of the session. False with the reason.
    bool Lock(const DeviceTarget& target, std::string& error);
    // The last Lock failed because another process, or another session of this one, holds it.
    bool LockHeld() const { return m_lock.Held(); }
    void Unlock() { m_lock.Release(); }
    // Opens the target's link and starts the engine (no request is sent). False with the
    // link's own report in error (what a window would have shown) and the cause with what to do
    // about it in hint; Link().Transport()->OpenError() holds the whole account.
    // A USB target that selects more than one attached device opens none (TargetAmbiguous).
    bool Open(const DeviceTarget& target, std::string& error, std::string& hint);
    // True when target is a USB target that matches several attached devices, with the fact
    // in error and every match, with how to name one, in hint. Opens nothing.
    bool UsbAmbiguity(const DeviceTarget& target, std::string& error, std::string& hint);
    // The last Open refused a USB target that matched several devices.
    bool TargetAmbiguous() const { return m_ambiguous; }
    // The USB device the last Open opened: its node and serial number ("" for other links).
    std::string UsbDevicePath();
    std::string UsbDeviceSerialNumber();
    // Writes every frame on the link from now on to file ("-": standard error), headed with the
    // target's name; stops and restarts the engine. A write that fails (a full disk) cancels the
    // operation under way and every later one, and is told to onFailure first (when set), on
    // the thread that wrote. False with the reason when the file does not open.
    bool StartTrace(const std::string& file, std::string& error,
                    std::function<void(const std::string& what, int error)> onFailure = {});
    // Ends the trace once the engine has stopped: what is left unfinished is written and the
    // file closed.
    void EndTrace();
    // A trace write failed: "cannot write to the trace file 'x': ..."; "" while none did.
    bool TraceFailed() const { return m_trace.HasFailed(); }
    std::string TraceFailureText() const { return m_trace.FailureText(); }
    // Reports every frame to trace from now on (nullptr: none); stops and restarts the engine.
    // False when the engine's worker would not start again (the link is closed then).
    bool SetTrace(CLinkTrace* trace);
    // Stops the engine and closes the link; Open may follow.
    void Close();
    bool IsOpen() const { return m_open; }
    // The firmware that program, verify and flash send; shared, never copied.
    void UseFirmware(FirmwarePtr firmware);

    // "Please reset device and invoke bootloader", then up to 30 version requests 200 ms apart.
    StepOutcome Connect();
    // Is a bootloader there? One version request, one attempt, an answer awaited 250 ms;
    // nothing logged. Done when it answered.
    StepOutcome Probe();
    // The device's CRC of the firmware's range: one request, an answer awaited 5 s; nothing
    // logged, no phase. Done with crc when it answered.
    StepOutcome ReadCrc(uint16_t& crc);
    // A USB target's device is enumerated now (nothing is opened); only while closed.
    bool DevicePresent(const DeviceTarget& target);
    // A version request (50 attempts 200 ms apart); the answer in Version().
    StepOutcome ReadVersion();
    StepOutcome Erase();
    // The firmware's records in frames; request: REQUEST_PROGRAM alone, REQUEST_CHAIN_PROGRAM
    // after an erase. Done or StrayData when the device took every batch.
    StepOutcome Program(const RequestValues& request);
    // Asks the device for the CRC of the image's range: Done when it matches, Mismatch when not;
    // deviceCrc holds what the device answered.
    StepOutcome Verify(uint16_t& deviceCrc);
    // Asks the application to start; nothing answers.
    StepOutcome Run();
    // Rounds of erase, program and verify until one verifies without doubt, at most rounds; a
    // device that stopped answering is asked to connect again before the next round. runAfter:
    // start the application after a verified round.
    FlashOutcome Flash(int rounds, bool runAfter);
    // The flash sequence (or one step of it) with the caller's request values, driven to its end.
    StepOutcome RunSequence(const SequenceValues& values, SequenceStart start);

    // Cancels the operation under way (it returns Cancelled promptly) and every later one until
    // ClearCancel. Any thread.
    void Cancel() { m_waiter.Cancel(); }
    void ClearCancel() { m_waiter.ClearCancel(); }

    // "M.N" from the last version answer; "" before one.
    const std::string& Version() const { return m_version; }
    bool Connected() const { return m_connected; }
    // The CRC the device answered to the last verification.
    uint16_t DeviceCrc() const { return m_sequence.DeviceCrc(); }
    // The phase of the last operation.
    BoardPhase CurrentPhase() const { return m_phase; }
    // Seconds spent programming, over all operations.
    double ProgramSeconds() const { return m_programSeconds; }
    // Programming runs that the device took whole.
    uint32_t ProgramsCompleted() const { return m_programsCompleted; }
    CLoaderLink& Link() { return m_link; }
    const DeviceTarget& Target() const { return m_target; }
    // The front end's words in the hints Open gives (how its user lists what is attached).
    void SetHintWords(HintWords words) { m_words = std::move(words); }
    const HintWords& Words() const { return m_words; }

private:
    class CProgressRelay;
    StepOutcome Ask(const RequestValues& request, intptr_t& data);
    // CSequenceHost: the sequence's requests are asked by RunSequence, its account told to the
    // events.
    bool Send(const RequestValues& request) override {
        m_pending = request;
        return true;
    }
    void Log(const char* text) override { m_events.Log(text); }
    void Phase(BoardPhase phase, int round) override {
        m_round = round;
        EnterPhase(phase);
    }
    void Programmed() override;
    void RoundEnded(int round, int rounds, RoundOutcome outcome) override {
        m_events.RoundEnded(round, rounds, outcome);
    }
    // A version answer: connected, its log line, Version().
    void TakeVersion(intptr_t answer);
    void EnterPhase(BoardPhase phase) {
        m_phase = phase;
        m_events.Phase(phase, m_round);
    }

    CSessionEvents& m_events;
    CTargetLock m_lock;   // held while the engine talks to the device
    CTraceWriter m_trace; // outlives the engine's worker, which writes to it
    CRequestWaiter m_waiter;
    CLoaderLink m_link;
    CFlashSequence m_sequence{*this, m_link};
    RequestValues m_pending = REQUEST_CONNECT; // the request the sequence sent last
    DeviceTarget m_target;
    HintWords m_words;
    bool m_open = false;
    bool m_ambiguous = false;
    bool m_connected = false;
    std::string m_version;
    BoardPhase m_phase = BoardPhase::Connecting;
    int m_round = 0;
    double m_programSeconds = 0;
    uint32_t m_programsCompleted = 0;
};

// The word a round's outcome is told in: "verified", "verification failed", "stray data
// possible", "no answer".
const char* RoundOutcomeWords(RoundOutcome outcome);
// The line a round's end is told in: "Round 1 of 3: verification failed; erasing and flashing
// again".
std::string RoundLine(int round, int rounds, RoundOutcome outcome);

} // namespace tarvel
